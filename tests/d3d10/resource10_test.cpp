// The Direct3D 10/11 resource classes over the simulated driver: creation per GPU with the
// data, the vendor's creation arguments, release, maps by the entry the driver logged, and the
// checks of opened resources' private data.
#include "dispatch_fixture.h"

#include "adapter/private_data.h"
#include "d3d10/format_translator.h"
#include "d3d10/gpu_replay10.h"
#include "d3d10/mgpu_resource10.h"
#include "ddi10/direct_ddi10.h"
#include "policy/base_policy.h"
#include "simgpu/simgpu.h"
#include "simgpu/timeline.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace d3d10test {
namespace {

using namespace tdn;

// The layer asks this policy how to classify a resource while it is being created, so a test
// steers placement by setting a field before Create. A field left at zero keeps the base policy's
// answer, which means zero itself cannot be forced through it.
class ResourcePolicy final : public BasePolicy {
public:
    explicit ResourcePolicy(MgpuDevice* device) : BasePolicy(device) {}
    // The base classification runs first and fills the record; the overrides go on top of it. In
    // the other order the base could write over what the test asked for. GpuMask and
    // ExtraAllocations take the field's value, while a nonzero Dynamic is stored as 1.
    void ClassifyResource(const MgpuResourceDesc* desc, ResourcePolicyRecord* r) override {
        BasePolicy::ClassifyResource(desc, r);
        if (Mask) r->GpuMask = Mask;
        if (Dynamic) r->Dynamic = 1;
        if (Extra) r->ExtraAllocations = Extra;
    }
    UINT Mask = 0;
    UINT Dynamic = 0;
    UINT Extra = 0;
};

// A texture or buffer as the runtime describes it, with its mip list and initial data kept.
struct RuntimeResource {
    // Args holds raw pointers into the vectors below. The object has to live through the create
    // call that reads it, and a copied object would still point at the storage of the one it was
    // copied from.
    D3D11DDIARG_CREATERESOURCE Args = {};
    std::vector<D3D10DDI_MIPINFO> Mips;
    std::vector<D3D10_DDIARG_SUBRESOURCE_UP> Initial;
    std::vector<uint8_t> Bytes;

    // Describes a resource of one mip, one array slice and one sample. The mip record gives the
    // same extent twice, as texel size and as physical size, with depth 1, which is right for
    // formats that are not block-compressed. Buffers pass their byte width and a height of 1.
    RuntimeResource(D3D10DDIRESOURCE_TYPE dimension, DXGI_FORMAT format, UINT width, UINT height, UINT bind,
                    UINT usage = D3D10_DDI_USAGE_DEFAULT, UINT mapFlags = 0) {
        Mips.push_back({width, height, 1, width, height, 1});
        Args.pMipInfoList = Mips.data();
        Args.ResourceDimension = dimension;
        Args.Usage = usage;
        Args.BindFlags = bind;
        Args.MapFlags = mapFlags;
        Args.Format = format;
        Args.SampleDesc.Count = 1;
        Args.MipLevels = 1;
        Args.ArraySize = 1;
    }
    // Fills the bytes with a run that starts at the seed and wraps at 256, so seed 7 over 64 bytes
    // gives 7 to 70. Bytes is sized before its address is taken. Call it once per object: a second
    // call appends another record and may move the storage the first one points at. For a 4x4
    // texture of four-byte texels the row pitch is 16 and the total 64.
    void WithData(UINT rowPitch, UINT bytes, uint8_t seed) {
        Bytes.resize(bytes);
        for (UINT i = 0; i < bytes; ++i) Bytes[i] = uint8_t(seed + i);
        Initial.push_back({Bytes.data(), rowPitch, bytes});
        Args.pInitialDataUP = Initial.data();
    }
};

class Resource10Test : public DispatchFixture {
protected:
    // Builds a device with the same interface number for each GPU, registers the resource services
    // and puts the test's policy in place. Build comes first because the policy's constructor
    // needs device_. A test that loops over configurations calls this again after DestroyDevice,
    // and policy_ is then a new object with its fields back at zero.
    void BuildGpus(UINT gpus, UINT workers = 0, UINT iface = 0xB0020, UINT kmdInterface = 0, bool qop = false) {
        DispatchOptions o;
        o.interfaces.assign(gpus, iface);
        o.workers = workers;
        o.kmdInterface = kmdInterface;
        o.qop = qop;
        Build(o);
        RegisterResourceServices10();
        policy_ = new ResourcePolicy(device_);
        device_->Policy = policy_;
    }
    // The policy is taken off the device before it is deleted, so the base teardown does not meet
    // a device that points at freed memory. When a test has already destroyed its device and
    // device_ is null, policy_ is left alone. The upload services are set back to an empty record
    // here so that they do not carry over into the next test.
    void TearDown() override {
        if (device_) {
            device_->Policy = nullptr;
            delete policy_;
        }
        SetGpuUploadServices10({});
        DispatchFixture::TearDown();
    }

    // Returns null when creation fails, with the reason in hr if the caller passed one. The caller
    // owns the result and ends it with Destroy on the same device.
    MgpuResource10* Create(RuntimeResource& rt, HRESULT* hr = nullptr) {
        return CreateLayerResource10(device_, rt.Args, hr);
    }

    // GPU g's bytes of the resource's current copy, through slot 52 (read) and 53.
    std::vector<uint8_t> BytesOnGpu(MgpuResource10* r, UINT gpu, UINT count) {
        // Maps the copy directly on the given GPU, past the resource's own Lock, so what comes
        // back is what that GPU holds and not the newest copy. The bytes are read as one run
        // without regard to row pitch, so count must not exceed the mapped size. Each use adds a
        // map and an unmap to that GPU's call log.
        MapRequest q = {};
        q.MapFlags = kMapRead;
        MgpuMapArgs map = {r->CurrentAllocation, &q};
        device_->MapOnGpu(gpu, &map);
        std::vector<uint8_t> bytes;
        // A map that gave no pointer yields an empty vector, so a comparison with the expected
        // bytes fails instead of reading through null. The unmap below is sent either way.
        if (q.pData) bytes.assign(static_cast<uint8_t*>(q.pData), static_cast<uint8_t*>(q.pData) + count);
        MgpuUnmapArgs unmap = {r->CurrentAllocation, {0, 0}};
        device_->UnmapOnGpu(gpu, &unmap);
        return bytes;
    }

    ResourcePolicy* policy_ = nullptr;
};

TEST_F(Resource10Test, ATextureWithInitialDataIsMadeOncePerGpuOfItsMaskHoldingTheData) {
    struct Case {
        UINT gpus, mask;
    };
    // Mask 0 leaves placement to the base policy, which is expected to use all GPUs. Mask 0x5 on
    // three GPUs skips GPU 1, so the checks also show that a GPU outside the mask gets no
    // creation.
    for (const Case c : {Case{2, 0}, Case{3, 0x5}, Case{4, 0}}) {
        SCOPED_TRACE(testing::Message() << c.gpus << " GPUs, mask " << c.mask);
        BuildGpus(c.gpus);
        policy_->Mask = c.mask;
        RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
        rt.WithData(16, 64, 7);
        MgpuResource10* r = Create(rt);
        ASSERT_NE(r, nullptr);
        // Turns the case's 0 into the set of GPUs expected: two GPUs give (1 << 2) - 1 = 0x3 and
        // four give 0xF. A GPU's bit in this value decides how many creations and destroys the
        // loops below expect of it.
        const UINT mask = c.mask ? c.mask : (1u << c.gpus) - 1u;
        for (UINT g = 0; g < c.gpus; ++g) {
            const bool on = (mask >> g) & 1u;
            EXPECT_EQ(simgpu::CallCount("CreateResource", int(g)), on ? 1u : 0u) << "GPU " << g;
            if (on) {
                EXPECT_EQ(BytesOnGpu(r, g, 64), rt.Bytes) << "GPU " << g;
            }
        }
        // The log is emptied so that the destroy counts and the order gathered below come from
        // this one Destroy call, not from the creation or the read-backs.
        simgpu::ClearLog();
        r->Destroy(device_);
        for (UINT g = 0; g < c.gpus; ++g) {
            EXPECT_EQ(simgpu::CallCount("DestroyResource", int(g)), ((mask >> g) & 1u) ? 1u : 0u);
            EXPECT_TRUE(simgpu::Resources(g).empty());
        }
        // Collects the GPUs in the order their drivers were asked to destroy. The check looks at
        // the last entry alone, so the order among the other GPUs is left open. The assertion
        // before it keeps back() from being called on an empty vector.
        std::vector<unsigned> order;
        for (const simgpu::Call& call : simgpu::Log()) {
            if (call.function == "DestroyResource") order.push_back(call.gpu);
        }
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order.back(), 0u) << "GPU 0's copy goes last";
        policy_->Mask = 0;
        DestroyDevice();
    }
}

// Checks the bind flags as the vendor's driver receives them, after the layer has turned the
// runtime's flags into its own property flags and back into creation arguments. Vertex and index
// binding together, 0x1 and 0x2, must arrive as 0x3.
TEST_F(Resource10Test, TheVendorGetsTheBindFlagsOfThePropertyFlags) {
    BuildGpus(2);
    struct Case {
        UINT bind, expected;
    };
    // An unordered-access buffer is 0x820 in the layer and 0x120 at the vendor.
    for (const Case c : {Case{D3D11_DDI_BIND_UNORDERED_ACCESS, 0x120}, Case{D3D10_DDI_BIND_CONSTANT_BUFFER, 0x4},
                         Case{D3D10_DDI_BIND_VERTEX_BUFFER | D3D10_DDI_BIND_INDEX_BUFFER, 0x3}}) {
        SCOPED_TRACE(testing::Message() << "bind 0x" << std::hex << c.bind);
        simgpu::ClearLog();
        RuntimeResource rt(D3D10DDIRESOURCE_BUFFER, DXGI_FORMAT_UNKNOWN, 256, 1, c.bind);
        MgpuResource10* r = Create(rt);
        ASSERT_NE(r, nullptr);
        for (UINT g = 0; g < 2; ++g) {
            std::vector<simgpu::Call> calls = Calls(g);
            // Starts at 0, a value no case expects, so a GPU whose driver was not asked to create
            // anything fails the comparison below.
            UINT seen = 0;
            for (const simgpu::Call& call : calls) {
                if (call.function == "CreateResource") seen = UINT(call.Arg("bind"));
            }
            EXPECT_EQ(seen, c.expected) << "GPU " << g;
        }
        r->Destroy(device_);
    }
}

// Runs the conversion alone: no resource is created and no driver is asked, so a failure here lies
// in how the runtime's arguments are turned into the layer's description.
TEST_F(Resource10Test, ConversionOfTheRuntimesArguments) {
    BuildGpus(2);
    struct Case {
        const char* name;
        UINT bind, misc, arraySize, usage, mapFlags;
        UINT properties, resourceFlags, cpuAccess;
    };
    // The last three columns are the expected results. Write access in the runtime's map flags
    // becomes 2 in the layer's CpuAccess, and read access becomes 1. The expected properties are
    // written as sums, so that the part which repeats the bind flag, such as 0x80 for present, can
    // be told from the bits the conversion adds.
    const Case cases[] = {
        {"unordered access", D3D11_DDI_BIND_UNORDERED_ACCESS, 0, 1, 0, 0, 0x820, 0, 0},
        {"constant buffer", D3D10_DDI_BIND_CONSTANT_BUFFER, 0, 1, 2, D3D10_DDI_CPU_ACCESS_WRITE, 0x8004 | 0x2000, 0, 2},
        {"2-slice present", D3D10_DDI_BIND_PRESENT, 0, 2, 0, 0, 0x80 | 0x20000000, 0, 0},
        {"shared with misc bits", D3D10_DDI_BIND_SHADER_RESOURCE, 0x2 | 0x8 | 0x8000 | 0x4000 | 0x20000, 1, 0, 0,
         0x8 | 0x10000 | 0x8000000 | 0x80000000, 0x1 | 0x8, 0},
        {"staging read", 0, 0, 1, 3, D3D10_DDI_CPU_ACCESS_READ, 0x2000, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 8, 8, c.bind, c.usage, c.mapFlags);
        rt.Args.MiscFlags = c.misc;
        rt.Args.ArraySize = c.arraySize;
        MgpuResourceDesc d = {};
        ConvertCreateResourceArgs10(device_, &rt.Args, &d);
        EXPECT_EQ(d.PropertyFlags, c.properties);
        EXPECT_EQ(d.ResourceFlags, c.resourceFlags);
        EXPECT_EQ(d.CpuAccess, c.cpuAccess);
        // The conversion has to write this field itself. The description starts zeroed, and 0 is a
        // valid display source number, so a field left untouched would name the first source for a
        // resource that has none.
        EXPECT_EQ(d.VidPnSourceId, kNoVidPnSource);
        EXPECT_EQ(d.Width, 8u);
    }
}

// One GPU's creation arguments: the layout code only from kernel interface 0x2000 (swizzled
// and vendor layouts renumbered, unknown ones undefined); a primary's description as a copy.
TEST_F(Resource10Test, TheVendorsArgumentsCarryTheLayoutCodeAndACopyOfThePrimaryDescription) {
    struct Case {
        UINT kmd, layout, code;
    };
    // Layouts 0 and 1 pass through and 2 becomes 3. From 3 on, the two codes checked fit 0x100 +
    // (layout - 3): layout 3 gives 0x100, and 24 gives 0x100 + 21 = 0x115. Layout 25 is past the
    // range and gives 0. The last case repeats layout 3 below kernel interface 0x2000, where the
    // code has to stay 0.
    const Case cases[] = {{0x2000, 0, 0},     {0x2000, 1, 1},      {0x2000, 2, 3}, {0x2000, 3, 0x100},
                          {0x2000, 24, 0x115}, {0x2000, 25, 0}, {0, 3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kernel interface 0x" << std::hex << c.kmd << ", layout " << std::dec << c.layout);
        BuildGpus(2, 0, 0xB0020, c.kmd);
        RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
        MgpuResource10* r = Create(rt);
        ASSERT_NE(r, nullptr);
        // The layout is written into the description after the resource exists, so the creation
        // itself runs as usual and only the arguments built further down see the case's value.
        DescTextureLayout(r->Desc) = c.layout;
        DXGI_DDI_PRIMARY_DESC primary = {};
        primary.VidPnSourceId = 3;
        primary.ModeDesc.Width = 640;
        // Layout 3 doubles as the switch for the primary checks. It appears once at kernel
        // interface 0x2000 and once at 0, so the copied description is checked on both sides of
        // that limit, and the remaining cases check that an ordinary resource gets none.
        const bool isPrimary = c.layout == 3;
        // The resource's own pointer and flags are kept because the test is about to lend it a
        // description that lives on this loop's stack.
        DXGI_DDI_PRIMARY_DESC* kept = r->PrimaryDesc;
        const UINT flags = r->Desc.PropertyFlags;
        if (isPrimary) {
            r->Desc.PropertyFlags |= kResPrimary;
            r->PrimaryDesc = &primary;
        }
        D3D11DDIARG_CREATERESOURCE* args = BuildGpuCreateArgs10(r, device_, r->CurrentAllocation, nullptr);
        ASSERT_NE(args, nullptr);
        EXPECT_EQ(UINT(args->TextureLayout), c.code);
        if (isPrimary) {
            ASSERT_NE(args->pPrimaryDesc, nullptr);
            // A different address with equal fields shows that the arguments hold a copy. The
            // driver's arguments therefore do not depend on the layer's description staying in
            // place.
            EXPECT_NE(args->pPrimaryDesc, &primary);
            EXPECT_EQ(args->pPrimaryDesc->VidPnSourceId, 3u);
            EXPECT_EQ(args->pPrimaryDesc->ModeDesc.Width, 640u);
        } else {
            EXPECT_EQ(args->pPrimaryDesc, nullptr);
        }
        // The arguments built above are a separate allocation that the caller must give back
        // through this function. The resource's Destroy is not told of them.
        FreeGpuCreateArgs10(args);
        // Put back before Destroy, so the resource is torn down as what it was created as, an
        // ordinary texture, and does not meet a pointer to the local description.
        r->PrimaryDesc = kept;
        r->Desc.PropertyFlags = flags;
        r->Destroy(device_);
        DestroyDevice();
    }
}

TEST_F(Resource10Test, AVendorFailedCreationFreesItsBlockAndTheResource) {
    BuildGpus(2);
    simgpu::FailCall("CreateResource", 0, 1, 1, E_OUTOFMEMORY);
    RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
    // Starts as S_OK so that the E_FAIL below must have been written by the creation. The driver's
    // own E_OUTOFMEMORY is not handed on: the caller sees E_FAIL and a null resource.
    HRESULT hr = S_OK;
    EXPECT_EQ(Create(rt, &hr), nullptr);
    EXPECT_EQ(hr, E_FAIL);
    // GPU 0's copy was destroyed again; nothing is left on either GPU (ASan sees the blocks).
    EXPECT_TRUE(simgpu::Resources(0).empty());
    EXPECT_TRUE(simgpu::Resources(1).empty());
}

// Slot 51 on one GPU's copy: a direct destroy of a primary or present copy keeps the next
// present off the worker; a copy that may be queued goes through the GPU's worker when it has
// one; a copy made on every GPU belongs to the cross-GPU service and is refused without it.
TEST_F(Resource10Test, DestroyingACopyOnAGpuTakesThePathItsFlagsName) {
    struct Case {
        const char* name;
        UINT flags, workers;
        UINT countdown;  // raised by
        bool destroyed;  // by the GPU's driver
    };
    // The two "may queue" cases carry the same flags and differ only in workers: without one the
    // destroy is direct and raises the countdown by 1, with one it is queued and leaves the
    // countdown alone. The "present" case has workers too but lacks the system-backing flag, so it
    // still goes direct. The last case is refused, so neither the countdown nor the driver may see
    // it.
    const Case cases[] = {
        {"plain", 0, 0, 0, true},
        {"primary", kDestroyPrimary, 0, 1, true},
        {"present", kDestroyPresent, 2, 1, true},
        {"may queue, no worker", kDestroySystemBacking | kDestroyPrimary, 0, 1, true},
        {"may queue on a worker", kDestroySystemBacking | kDestroyPrimary, 2, 0, true},
        {"made on every GPU, no service", kDestroyAllGpus | kDestroyPrimary, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildGpus(2, c.workers);
        RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
        MgpuResource10* r = Create(rt);
        ASSERT_NE(r, nullptr);
        MgpuAllocation* a = r->CurrentAllocation;
        // The test takes GPU 1's handle away from the allocation and destroys it by hand. With the
        // entry zeroed, the resource's own Destroy at the end of the loop does not release the
        // same copy a second time.
        const UINT64 handle = a->VendorHandles[1];
        ASSERT_NE(handle, 0u);
        a->VendorHandles[1] = 0;
        // Work still queued from the creation is run before the log is cleared and the countdown
        // is read. Otherwise late calls could be counted as part of the destroy under test.
        Drain();
        simgpu::ClearLog();
        const UINT before = device_->PresentCountdown;
        MgpuDestroyResourceArgs args = {handle, 0, c.flags};
        // The return value is 0 when the destroy is accepted and 1 when it is refused. A queued
        // destroy also returns 0 at once, so the driver's call count is checked only after the
        // second Drain.
        EXPECT_EQ(device_->DestroyResourceOnGpu(1, &args), c.destroyed ? 0u : 1u);
        Drain();
        EXPECT_EQ(device_->PresentCountdown - before, c.countdown);
        EXPECT_EQ(simgpu::CallCount("DestroyResource", 1), c.destroyed ? 1u : 0u);
        EXPECT_EQ(simgpu::CallCount("DestroyResource", 0), 0u);
        // After a refusal the driver's copy is still alive, and the allocation no longer knows its
        // handle. A destroy without flags takes the direct path and removes it, so the case leaves
        // nothing behind.
        if (!c.destroyed) {
            MgpuDestroyResourceArgs plain = {handle, 0, 0};
            device_->DestroyResourceOnGpu(1, &plain);
        }
        r->Destroy(device_);
        DestroyDevice();
    }
}

TEST_F(Resource10Test, MapsUseTheEntryOfTheResourcesKind) {
    BuildGpus(2);
    struct Case {
        const char* name;
        D3D10DDIRESOURCE_TYPE dimension;
        UINT bind, usage, cpu, access;
        const char* map;
        const char* unmap;
        UINT mapType, flags;
    };
    // Access, usage and binding together choose the driver entry. Discard on a constant buffer has
    // its own entry, but adding do-not-wait moves the map to the general ResourceMap, which gets
    // the flag, while the unmap stays with the constant buffer's entry. The map type column
    // follows the Direct3D numbering: 1 read, 3 read-write, 4 write-discard, 5 write-no-overwrite.
    const Case cases[] = {
        {"constant discard", D3D10DDIRESOURCE_BUFFER, D3D10_DDI_BIND_CONSTANT_BUFFER, 2, D3D10_DDI_CPU_ACCESS_WRITE,
         kMapWrite | kMapDiscard, "DynamicConstantBufferMapDiscard", "DynamicConstantBufferUnmap", 4, 0},
        {"constant discard, do not wait", D3D10DDIRESOURCE_BUFFER, D3D10_DDI_BIND_CONSTANT_BUFFER, 2,
         D3D10_DDI_CPU_ACCESS_WRITE, kMapWrite | kMapDiscard | kMapDoNotWait, "ResourceMap",
         "DynamicConstantBufferUnmap", 4, D3D10_DDI_MAP_FLAG_DONOTWAIT},
        {"vertex no-overwrite", D3D10DDIRESOURCE_BUFFER, D3D10_DDI_BIND_VERTEX_BUFFER, 2, D3D10_DDI_CPU_ACCESS_WRITE,
         kMapWrite | kMapNoOverwrite, "DynamicIABufferMapNoOverwrite", "DynamicIABufferUnmap", 5, 0},
        {"dynamic texture discard", D3D10DDIRESOURCE_TEXTURE2D, D3D10_DDI_BIND_SHADER_RESOURCE, 2,
         D3D10_DDI_CPU_ACCESS_WRITE, kMapWrite | kMapDiscard, "DynamicResourceMapDiscard", "DynamicResourceUnmap", 4,
         0},
        {"staging read", D3D10DDIRESOURCE_TEXTURE2D, 0, 3, D3D10_DDI_CPU_ACCESS_READ, kMapRead, "StagingResourceMap",
         "StagingResourceUnmap", 1, 0},
        {"default read-write", D3D10DDIRESOURCE_TEXTURE2D, D3D10_DDI_BIND_SHADER_RESOURCE, 0, 0, kMapRead | kMapWrite,
         "ResourceMap", "ResourceUnmap", 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Buffers take an unknown format and height 1, textures a four-byte format and height 4. A
        // width of 64 therefore means 64 bytes for the buffers and 64 texels for the textures.
        RuntimeResource rt(c.dimension, c.dimension == D3D10DDIRESOURCE_BUFFER ? DXGI_FORMAT_UNKNOWN
                                                                            : DXGI_FORMAT_R8G8B8A8_UNORM,
                           64, c.dimension == D3D10DDIRESOURCE_BUFFER ? 1 : 4, c.bind, c.usage, c.cpu);
        MgpuResource10* r = Create(rt);
        ASSERT_NE(r, nullptr);
        simgpu::ClearLog();
        MapRequest q = {};
        q.MapFlags = c.access;
        MgpuMapArgs map = {r->CurrentAllocation, &q};
        device_->MapOnGpu(1, &map);
        MgpuUnmapArgs unmap = {r->CurrentAllocation, {0, 0}};
        device_->UnmapOnGpu(1, &unmap);
        const std::vector<simgpu::Call> calls = Calls(1);
        // Exactly two calls are allowed, the map and its unmap, so a stray query or flush on this
        // GPU fails the case. It is an assertion because the lines after it index both entries.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].function, c.map);
        EXPECT_EQ(calls[0].Arg("mapType"), c.mapType);
        EXPECT_EQ(calls[0].Arg("flags"), c.flags);
        EXPECT_EQ(calls[1].function, c.unmap);
        EXPECT_TRUE(Calls(0).empty()) << "GPU 0 is not asked";
        r->Destroy(device_);
    }
}

TEST_F(Resource10Test, AWriteMappedOnGpu1LeavesOnlyGpu1Valid) {
    BuildGpus(2);
    RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
    rt.WithData(16, 64, 1);
    MgpuResource10* r = Create(rt);
    ASSERT_NE(r, nullptr);
    // Makes GPU 1 the one that Lock maps on. The resource starts with the same data on both GPUs,
    // so the difference found later can come only from this write.
    policy_->SetCurrentGpu(1);
    MapRequest q = {};
    q.MapFlags = kMapWrite;
    r->Lock(device_, &q);
    ASSERT_NE(q.pData, nullptr);
    // Overwrites the first row, 4 texels of 4 bytes, with a value that the initial run of 1 to 64
    // does not contain.
    std::memset(q.pData, 0xAB, 16);
    UnmapRequest u = {0, 0};
    r->Unlock(device_, &u);
    // A mask of 2 is bit 1 alone. Unlock marks the written GPU as the one valid holder and does
    // not copy the bytes across, which is why the direct read of GPU 0 below still finds the
    // initial data.
    EXPECT_EQ(r->GpuValidMask, 2u);
    const std::vector<uint8_t> gpu1 = BytesOnGpu(r, 1, 16), gpu0 = BytesOnGpu(r, 0, 16);
    EXPECT_EQ(gpu1, std::vector<uint8_t>(16, 0xAB));
    EXPECT_EQ(gpu0, std::vector<uint8_t>(rt.Bytes.begin(), rt.Bytes.begin() + 16)) << "GPU 0 keeps its bytes";
    r->Destroy(device_);
}

TEST_F(Resource10Test, AResourceCopyIsQueuedAndStampsBothAllocations) {
    // With workers the copy is handed to GPU 1's queue instead of going straight to the driver,
    // which is what gives the allocations a batch number to be stamped with.
    BuildGpus(2, 2);
    RuntimeResource a(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
    a.WithData(16, 64, 3);
    RuntimeResource b(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
    MgpuResource10* src = Create(a);
    MgpuResource10* dst = Create(b);
    ASSERT_TRUE(src && dst);
    MgpuResourceCopyArgs copy = {dst->CurrentAllocation, src->CurrentAllocation, dst};
    device_->ResourceCopyOnGpu(1, &copy);
    // Read before Drain on purpose: both stamps have to be in place when the call returns, whether
    // or not the worker has run the copy. Source and destination carry the same batch, so a later
    // wait on either one covers this copy.
    EXPECT_NE(dst->CurrentAllocation->LastUseBatch[1], 0);
    EXPECT_EQ(dst->CurrentAllocation->LastUseBatch[1], src->CurrentAllocation->LastUseBatch[1]);
    Drain();
    // The destination was created without data, so the source's pattern can have reached it only
    // through the queued copy. That is also why GPU 0's copy of it must still differ.
    EXPECT_EQ(BytesOnGpu(dst, 1, 64), a.Bytes);
    EXPECT_NE(BytesOnGpu(dst, 0, 64), a.Bytes) << "GPU 0 was not asked";
    // The busy test answers for a batch the worker has run from the driver.
    MgpuStagingBusyArgs busy = {dst->CurrentAllocation->LastUseBatch[1], dst->CurrentAllocation->VendorHandles[1]};
    // The answer 0 means not busy. Drain has already run the stamped batch, so the stamp alone no
    // longer settles the question and the driver is asked exactly once, as the next line checks.
    EXPECT_EQ(device_->ResourceIsStagingBusyOnGpu(1, &busy), 0u);
    EXPECT_EQ(simgpu::CallCount("ResourceIsStagingBusy", 1), 1u);
    src->Destroy(device_);
    dst->Destroy(device_);
}

TEST_F(Resource10Test, AClearOnGpu1OfATargetOnGpus0And1ChangesOnlyGpu1sBytes) {
    // The same clear is run without a worker and with one. The bytes have to come out the same
    // either way, and Drain below lets the queued run finish before anything is read.
    for (UINT workers : {0u, 2u}) {
        SCOPED_TRACE(workers ? "queued" : "direct");
        // The 11.0 view record, which the simulated driver places in its resource.
        BuildGpus(2, workers, 0xB000A);
        RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_RENDER_TARGET);
        rt.WithData(16, 64, 5);
        MgpuResource10* r = Create(rt);
        ASSERT_NE(r, nullptr);
        // The target's view on each GPU, made on that GPU's copy.
        ObjectDouble view;
        // Holds the memory in which the drivers build their views. A view's handle is the address
        // of its block, so the blocks must stay in place until the destroy entry has run for them
        // near the end of the loop.
        std::vector<std::vector<BYTE>> blocks(2);
        for (UINT g = 0; g < 2; ++g) {
            D3D10DDIARG_CREATERENDERTARGETVIEW v = {};
            v.hDrvResource = D3D10DDI_HRESOURCE{reinterpret_cast<void*>(r->GetGpuHandle(device_, g))};
            v.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
            v.ResourceDimension = D3D10DDIRESOURCE_TEXTURE2D;
            v.Tex2D.ArraySize = 1;
            // Views are made in two steps, as the driver interface lays down: one entry reports
            // how many bytes the driver needs for this description, then the create entry builds
            // the view in memory of that size. Both are taken from GPU g's own table and called
            // with that GPU's device handle.
            const GpuTarget10 size = GpuTarget(device_, g, TDN_DEVICE_ENTRY(pfnCalcPrivateRenderTargetViewSize));
            const GpuTarget10 make = GpuTarget(device_, g, TDN_DEVICE_ENTRY(pfnCreateRenderTargetView));
            ASSERT_TRUE(size && make);
            blocks[g].resize(reinterpret_cast<PFND3D10DDI_CALCPRIVATERENDERTARGETVIEWSIZE>(size.Function)(size.Handle, &v));
            reinterpret_cast<PFND3D10DDI_CREATERENDERTARGETVIEW>(make.Function)(
                make.Handle, &v, D3D10DDI_HRENDERTARGETVIEW{blocks[g].data()}, D3D10DDI_HRTRENDERTARGETVIEW{});
            // The view double carries one handle per GPU, so the clear can pick the handle that
            // belongs to the GPU it runs on. A handle from another GPU would name that GPU's copy
            // of the target.
            view.Handles[g] = reinterpret_cast<UINT64>(blocks[g].data());
        }
        const float colour[4] = {1, 0, 0, 1};
        void* object = &view;
        GpuClearRecord10 clear = {0x1, &object, 1, colour};
        device_->ClearOnGpu(1, &clear);
        Drain();
        const std::vector<uint8_t> red = {255, 0, 0, 255};
        const std::vector<uint8_t> gpu1 = BytesOnGpu(r, 1, 64);
        ASSERT_EQ(gpu1.size(), 64u);
        // Walks the 16 texels of the 4x4 target, 4 bytes each, which covers all 64 bytes. The
        // colour 1, 0, 0, 1 is stored as 255, 0, 0, 255. The size assertion above keeps the
        // iterators inside the vector if the map failed.
        for (UINT texel = 0; texel < 16; ++texel) {
            EXPECT_EQ(std::vector<uint8_t>(gpu1.begin() + texel * 4, gpu1.begin() + texel * 4 + 4), red);
        }
        EXPECT_EQ(BytesOnGpu(r, 0, 64), rt.Bytes) << "GPU 0 keeps the initial data";
        // The views refer to the target's copies and are destroyed on their own GPUs before the
        // resource, while their blocks still exist.
        for (UINT g = 0; g < 2; ++g) {
            const GpuTarget10 destroy = GpuTarget(device_, g, TDN_DEVICE_ENTRY(pfnDestroyRenderTargetView));
            reinterpret_cast<PFND3D10DDI_DESTROYRENDERTARGETVIEW>(destroy.Function)(
                destroy.Handle, D3D10DDI_HRENDERTARGETVIEW{blocks[g].data()});
        }
        r->Destroy(device_);
        DestroyDevice();
    }
}

// --- opened resources -----------------------------------------------------------------------

// The leading words of the simulated driver's allocation data that name its resource.
constexpr size_t kSourceWords = 24;

// Open arguments with a trailer, allocations and their private data, kept together.
struct OpenData {
    // Args points into these vectors. Returning the object from a function by move is fine,
    // because a moved vector keeps its storage, but a copy would leave Args pointing at the
    // original. Growing Resource or Blocks after Finish makes the pointers stale until Finish runs
    // again.
    std::vector<uint8_t> Resource;
    std::vector<std::vector<uint8_t>> Blocks;
    std::vector<D3D10DDI_OPENALLOCATIONINFO> Infos;
    D3D10DDIARG_OPENRESOURCE Args = {};

    // The trailer is the last record of the resource's private data and is written in place.
    // Resource must already hold at least kPrivateDataRecordBytes, and resizing it afterwards
    // would leave the trailer somewhere other than the end.
    PrivateDataTrailer& Trailer() {
        return *reinterpret_cast<PrivateDataTrailer*>(Resource.data() + Resource.size() - kPrivateDataRecordBytes);
    }
    // Call this last, once Resource and Blocks have their final sizes. It rebuilds the allocation
    // list from scratch, one entry per block in block order, and that order is what later decides
    // which allocation a block belongs to.
    void Finish() {
        Infos.clear();
        for (auto& b : Blocks) Infos.push_back({0, b.data(), UINT(b.size())});
        Args.NumAllocations = UINT(Infos.size());
        Args.pOpenAllocationInfo = Infos.data();
        Args.pPrivateDriverData = Resource.empty() ? nullptr : Resource.data();
        Args.PrivateDriverDataSize = UINT(Resource.size());
    }
};

// A per-allocation block for GPU g: the header, then vendor data of `vendorBytes` with the
// subresource count and the buffer description.
std::vector<uint8_t> HeaderBlock(UINT gpu, UINT vendorBytes, UINT count) {
    std::vector<uint8_t> b(kPrivateDataRecordBytes + vendorBytes, 0);
    auto* h = reinterpret_cast<PrivateDataHeader*>(b.data());
    h->Flags = kHeaderPresent;
    h->GpuIndex = gpu;
    // GpuIndex keeps the number given, even 7, because a test wants that bad value in the data.
    // The size table is indexed by GPU with four entries, so an out-of-range number falls back to
    // entry 0 rather than writing past the table.
    h->DataSize[gpu < 4 ? gpu : 0] = vendorBytes;
    BYTE* v = b.data() + kPrivateDataRecordBytes;
    // Writes one word into the vendor part and leaves out a word that would not fit, so small
    // blocks can be built without running over the vector's end.
    auto put = [&](UINT offset, UINT value) {
        if (offset + 4 <= vendorBytes) std::memcpy(v + offset, &value, 4);
    };
    put(0, vendorBytes);
    put(kVendorSubresourceCount, count);
    put(kVendorDescription + 4, 256);  // buffer width
    return b;
}

TEST_F(Resource10Test, MalformedOpenedDataIsRefusedBeforeAnyVendorCall) {
    BuildGpus(2);
    struct Case {
        const char* name;
        UINT gpu, vendorBytes, count;
    };
    // GPU 7 is past the four-entry table. The other two cases claim more subresource records than
    // 240 bytes of vendor data have room for. The huge count also tests the arithmetic: 0x40000000
    // times 4 is 2^32, so with a record size divisible by four a 32-bit product would come out as
    // 0 and look as if it fitted.
    const Case cases[] = {
        {"a header naming GPU 7", 7, 240, 0},
        {"a huge subresource count", 0, 240, 0x40000000},
        {"records the data cannot hold", 0, 240, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenData o;
        o.Resource.assign(128, 0);
        o.Trailer().Flags = kTrailerPerAllocation;
        o.Blocks.push_back(HeaderBlock(c.gpu, c.vendorBytes, c.count));
        o.Finish();
        simgpu::ClearLog();
        // MakeForOpen gives an empty resource that Open then fills. The object belongs to the
        // caller even when Open fails, so Destroy has to cope with a resource that has no
        // allocations yet.
        MgpuResource10* r = MgpuResource10::MakeForOpen();
        ASSERT_NE(r, nullptr);
        EXPECT_NE(r->Open(device_, &o.Args, 0x6000), S_OK);
        r->Destroy(device_);
        // Neither driver entry may have been reached: the data has to be judged completely before
        // a vendor driver is given a part of it.
        EXPECT_EQ(simgpu::CallCount("OpenResource"), 0u);
        EXPECT_EQ(simgpu::CallCount("CreateResource"), 0u);
    }
}

// Opened data with one per-allocation block for each {GPU, resource of that GPU}.
OpenData OpenedFrom(const std::vector<std::pair<UINT, size_t>>& blocks) {
    // Each pair names a GPU and a position in that GPU's list of live simulated resources, so the
    // sources must exist before this is called and must outlive the opens. One pair becomes one
    // block, in the order given.
    OpenData o;
    o.Resource.assign(128, 0);
    o.Trailer().Flags = kTrailerPerAllocation;
    // Room for exactly one subresource record after the fixed part, matching the count of 1 passed
    // to HeaderBlock. A second record would not fit and the data would be refused.
    const UINT vendorBytes = kVendorRecords + sizeof(MgpuOpenedRecord);
    for (const auto& [g, index] : blocks) {
        std::vector<uint8_t> b = HeaderBlock(g, vendorBytes, 1);
        // The words GPU g's driver finds its resource by, from its own allocation data.
        const std::vector<uint8_t> own = simgpu::AllocationData(g, simgpu::Resources(g)[index].id);
        // Copies bytes 4 to 23 of the driver's own data and leaves the first word as HeaderBlock
        // wrote it, since that word holds this block's vendor size. Allocation data shorter than
        // kSourceWords is not copied at all.
        if (own.size() >= kSourceWords) std::memcpy(b.data() + kPrivateDataRecordBytes + 4, own.data() + 4, kSourceWords - 4);
        // The record describes the 4x4 texture the sources were made as, with the format given in
        // the layer's numbering rather than as a DXGI value.
        MgpuOpenedRecord record = {};
        record.Kind = 2;
        record.Format = DxgiFormatToDdiFormat(DXGI_FORMAT_R8G8B8A8_UNORM);
        record.Width = record.Height = 4;
        record.Depth = 1;
        std::memcpy(b.data() + kPrivateDataRecordBytes + kVendorRecords, &record, sizeof record);
        o.Blocks.push_back(b);
    }
    o.Finish();
    return o;
}

TEST_F(Resource10Test, HeaderGpus0101MakeTwoAllocationsEachOpenedOnBothGpus) {
    BuildGpus(2);
    // Two resources on both GPUs whose allocations the opened data names, GPU by GPU.
    RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
    MgpuResource10* first = Create(rt);
    MgpuResource10* second = Create(rt);
    ASSERT_TRUE(first && second);
    // The blocks run GPU 0, 1, 0, 1. A GPU number that comes round again starts the next
    // allocation, so the first two blocks form allocation 0 and the last two allocation 1.
    OpenData o = OpenedFrom({{0, 0}, {1, 0}, {0, 1}, {1, 1}});
    simgpu::ClearLog();
    MgpuResource10* r = MgpuResource10::MakeForOpen();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->Open(device_, &o.Args, 0x6000), S_OK);
    ASSERT_NE(r->AllocationList, nullptr);
    ASSERT_EQ(r->AllocationList->Count, 2u);
    for (UINT k = 0; k < 2; ++k) {
        const MgpuAllocation* a = r->AllocationList->Entries[k];
        for (UINT g = 0; g < 2; ++g) {
            EXPECT_NE(a->VendorHandles[g], 0u) << "allocation " << k << " on GPU " << g;
            EXPECT_EQ(a->GpuIndex[g], k) << "list position of allocation " << k << " on GPU " << g;
        }
    }
    EXPECT_EQ(simgpu::CallCount("OpenResource", 0), 2u);
    EXPECT_EQ(simgpu::CallCount("OpenResource", 1), 2u);
    // A view names one of the allocations: an index past the list or a GPU past the table gives
    // no handle.
    struct Case {
        UINT gpu, index;
        int allocation;  // -1: no handle
    };
    // The list has two allocations, so indices 2, 4 and 0xFFFFFFFF are past its end, the last
    // being the value a signed comparison would take for -1. GPU 4 is one past the four-entry
    // handle table. These cases must give 0 instead of reading outside either one.
    const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {1, 0, 0}, {0, 2, -1}, {1, 4, -1}, {0, 0xFFFFFFFFu, -1}, {4, 0, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "GPU " << c.gpu << ", index " << c.index);
        // The test for a negative number comes before Entries is indexed, so the -1 of a "no
        // handle" case is not used as a position.
        const UINT64 expected = c.allocation < 0 ? 0 : r->AllocationList->Entries[c.allocation]->VendorHandles[c.gpu];
        if (c.allocation >= 0) {
            // Without this check a missing handle would let a valid case pass by comparing 0 with
            // 0.
            EXPECT_NE(expected, 0u);
        }
        EXPECT_EQ(r->GetViewGpuHandle(device_, c.gpu, c.index, 0), expected);
    }
    // The opened resource goes before the two it was opened from. The lists checked afterwards are
    // empty only if the opens and the creations have both been given back on both GPUs.
    r->Destroy(device_);
    first->Destroy(device_);
    second->Destroy(device_);
    EXPECT_TRUE(simgpu::Resources(0).empty());
    EXPECT_TRUE(simgpu::Resources(1).empty());
}

// The driver frees nothing it opened: each opened copy's destroy gives back the count its open
// took, so that as many destroys as opens leave no allocation object behind.
TEST_F(Resource10Test, AsManyDestroysAsOpensFreeEveryOpenedAllocation) {
    for (UINT gpus = 2; gpus <= 4; ++gpus) {
        SCOPED_TRACE(testing::Message() << gpus << " GPUs");
        BuildGpus(gpus);
        RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
        MgpuResource10* source = Create(rt);
        ASSERT_NE(source, nullptr);
        std::vector<std::pair<UINT, size_t>> all;
        for (UINT g = 0; g < gpus; ++g) all.push_back({g, 0});
        OpenData o = OpenedFrom(all);
        // Taken once the source and the open data exist and before anything is opened, so a
        // difference at the end belongs to the two opened resources.
        const SIZE_T before = tdnwin32::HeapBlocksLive(PrivateHeap);
        simgpu::ClearLog();
        MgpuResource10* opened[2] = {MgpuResource10::MakeForOpen(), MgpuResource10::MakeForOpen()};
        // Both resources are opened from the same data before either is destroyed, so two opens
        // are outstanding on each GPU at once. The first Destroy must not end what the second
        // resource still uses.
        for (MgpuResource10* r : opened) {
            ASSERT_NE(r, nullptr);
            ASSERT_EQ(r->Open(device_, &o.Args, 0x6000), S_OK);
        }
        for (UINT g = 0; g < gpus; ++g) EXPECT_EQ(simgpu::CallCount("OpenResource", int(g)), 2u) << "GPU " << g;
        for (MgpuResource10* r : opened) r->Destroy(device_);
        for (UINT g = 0; g < gpus; ++g) EXPECT_EQ(simgpu::CallCount("DestroyResource", int(g)), 2u) << "GPU " << g;
        EXPECT_EQ(tdnwin32::HeapBlocksLive(PrivateHeap), before) << "every opened allocation is freed";
        source->Destroy(device_);
        DestroyDevice();
    }
}

TEST_F(Resource10Test, Slot133HandsOnTheFifthBlockOnlyInsideTheCallersData) {
    BuildGpus(2);
    // GPU 1's own resource: its allocation tag is what its driver opens.
    RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
    MgpuResource10* source = Create(rt);
    ASSERT_NE(source, nullptr);
    const std::vector<simgpu::ResourceInfo> live = simgpu::Resources(1);
    ASSERT_FALSE(live.empty());
    struct Case {
        const char* name;
        UINT Words[5];  // the four block sizes in front, then the fifth block's size
        bool opens;
    };
    // The block is 64 + 8 + 24 = 96 bytes long. In the first case the fifth part starts at 64 + 8
    // = 72 and ends at 96, exactly the end. A size of 25 would end at 97. In the third case
    // 0xFFFFFFF8 + 0x10 wraps to 8 in 32 bits and would look just like the first, so the sum has
    // to be checked at a greater width.
    const Case cases[] = {
        {"inside", {8, 0, 0, 0, 24}, true},
        {"past the end", {8, 0, 0, 0, 25}, false},
        {"sizes whose 32-bit sum wraps", {0xFFFFFFF8u, 0x10, 0, 0, 24}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simgpu::ClearLog();
        OpenData o;
        o.Resource.assign(64, 0);
        o.Trailer().Flags = kTrailerOpenBlocks;
        std::vector<uint8_t> block(kPrivateDataRecordBytes + 8 + 24, 0);
        // The five sizes overwrite the front of the header record. The 8 filler bytes behind that
        // record are the first block, whose length the first size states.
        std::memcpy(block.data(), c.Words, sizeof c.Words);
        // The words GPU 1's driver finds its resource by, as the fifth block, 72 bytes in.
        const std::vector<uint8_t> own = simgpu::AllocationData(1, live.back().id);
        ASSERT_GE(own.size(), kSourceWords);
        std::memcpy(block.data() + kPrivateDataRecordBytes + 8, own.data(), kSourceWords);
        o.Blocks.push_back(block);
        o.Finish();
        MgpuOpenResourceArgs open = {source->CurrentAllocation, &o.Args, 0};
        const UINT result = device_->OpenResourceOnGpu(1, &open);
        EXPECT_EQ(result == 0, c.opens);
        // The driver is called once in each case, including the two that fail. What changes is the
        // data it is handed: its own words when the fifth block lies inside, and otherwise nothing
        // it can find a resource by.
        EXPECT_EQ(simgpu::CallCount("OpenResource", 1), 1u);
        EXPECT_EQ(o.Infos[0].pPrivateDriverData, o.Blocks[0].data()) << "the caller's array is unchanged";
        // A successful open is undone twice over: the driver's copy is destroyed through its
        // handle, and the allocation drops its note of an opened copy. Leaving out the second step
        // would carry the count into the source's own Destroy.
        if (open.Handle) {
            MgpuDestroyResourceArgs destroy = {open.Handle, 0, 0};
            device_->DestroyResourceOnGpu(1, &destroy);
            source->CurrentAllocation->DropOpenedCopy(1);
        }
    }
    source->Destroy(device_);
}

// The runtime's allocate and deallocate callbacks, as slots 186 and 187 reach them.
struct RuntimeAllocations {
    // The state is static because the callbacks are plain function pointers and get no pointer to
    // the test. Seen is filled before the handles are written, so it shows the records as the
    // layer sent them, and its data pointers are meant for comparing addresses.
    static inline std::vector<D3DDDI_ALLOCATIONINFO> Seen;
    static inline UINT TrailerFlags = 0;
    static inline HANDLE Released = nullptr;
    static HRESULT APIENTRY Allocate(HANDLE, D3DDDICB_ALLOCATE* a) {
        Seen.assign(a->pAllocationInfo, a->pAllocationInfo + a->NumAllocations);
        // Read from the front of the private data, so the layer has to pass the trailer record
        // with nothing before it. The flags are copied out during the call instead of keeping the
        // pointer.
        TrailerFlags = static_cast<const PrivateDataTrailer*>(a->pPrivateDriverData)->Flags;
        // Handles count up from 100 in record order, so a returned value tells which record it
        // came from: 103 is the fourth.
        for (UINT i = 0; i < a->NumAllocations; ++i) a->pAllocationInfo[i].hAllocation = 100 + i;
        a->hKMResource = 77;
        return S_OK;
    }
    static HRESULT APIENTRY Deallocate(HANDLE, const D3DDDICB_DEALLOCATE* d) {
        Released = d->hResource;
        return S_OK;
    }
};

TEST_F(Resource10Test, TheRuntimesAllocationsComeOnePerGpuOfEveryAllocation) {
    BuildGpus(3);
    policy_->Mask = 0x5;
    RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
    MgpuResource10* r = Create(rt);
    ASSERT_NE(r, nullptr);
    D3DDDI_DEVICECALLBACKS callbacks = {};
    callbacks.pfnAllocateCb = &RuntimeAllocations::Allocate;
    callbacks.pfnDeallocateCb = &RuntimeAllocations::Deallocate;
    // The device's own table is put back before the resource is destroyed, because the replacement
    // lives on this test's stack.
    const D3DDDI_DEVICECALLBACKS* kept = device_->RuntimeCallbacks.KtCallbacks;
    device_->RuntimeCallbacks.KtCallbacks = &callbacks;
    // The two buffers differ in size, 8 and 12 bytes, so a record can be matched to its GPU. GPU 1
    // is outside mask 0x5 and has no entry.
    BYTE data0[8] = {}, data2[12] = {};
    MgpuCaptureRecord capture = {};
    capture.Data[0] = data0;
    capture.Size[0] = sizeof data0;
    capture.Data[2] = data2;
    capture.Size[2] = sizeof data2;
    UINT values[4] = {};
    // Two allocations on GPUs 0 and 2: four records, GPU by GPU within each allocation.
    MgpuAllocateGpuAllocationsArgs args = {r, 2, &capture, 16, values, 4, 0};
    ASSERT_EQ(device_->AllocateGpuAllocations(&args), 0u);
    // The order is allocation 0 on GPU 0, allocation 0 on GPU 2, allocation 1 on GPU 0, allocation
    // 1 on GPU 2. Record 1 therefore carries GPU 2's 12 bytes, and record 2 is back at GPU 0's
    // buffer.
    ASSERT_EQ(RuntimeAllocations::Seen.size(), 4u);
    EXPECT_EQ(RuntimeAllocations::Seen[1].PrivateDriverDataSize, sizeof data2);
    EXPECT_EQ(RuntimeAllocations::Seen[2].pPrivateDriverData, data0);
    EXPECT_EQ(RuntimeAllocations::TrailerFlags & 0x84u, 0x84u);
    EXPECT_EQ(args.ValueCount, 4u);
    EXPECT_EQ(values[3], 103u);
    // A caller that cannot hold every handle is refused before the runtime is asked.
    RuntimeAllocations::Seen.clear();
    // Differs from the call above only in room for 3 values where 2 allocations on 2 GPUs need 4.
    // Refusing up front means the runtime is not left holding allocations whose handles the caller
    // could not store.
    MgpuAllocateGpuAllocationsArgs small = {r, 2, &capture, 16, values, 3, 0};
    EXPECT_EQ(device_->AllocateGpuAllocations(&small), 1u);
    EXPECT_TRUE(RuntimeAllocations::Seen.empty());
    EXPECT_EQ(device_->DeallocateAllocations(r), 0u);
    EXPECT_EQ(RuntimeAllocations::Released, reinterpret_cast<HANDLE>(0x5000));
    device_->RuntimeCallbacks.KtCallbacks = kept;
    r->Destroy(device_);
}

TEST_F(Resource10Test, TheRuntimesEntriesCreateMapAndDestroyThroughTheHandleMemory) {
    BuildGpus(2);
    const D3D10DDI_HDEVICE device{device_};
    RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE,
                       D3D10_DDI_USAGE_DEFAULT, D3D10_DDI_CPU_ACCESS_READ);
    rt.WithData(16, 64, 9);
    // Stands for the private memory the runtime sets aside per resource. It is one pointer wide:
    // the entries keep the layer's resource in it, read it back on later calls, and null it on
    // destroy.
    void* memory = nullptr;
    const D3D10DDI_HRESOURCE h{&memory};
    DirectDdi10::CreateResource11(device, &rt.Args, h, D3D10DDI_HRTRESOURCE{reinterpret_cast<HANDLE>(0x77)});
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(simgpu::CallCount("CreateResource"), 2u);
    D3D10DDI_MAPPED_SUBRESOURCE mapped = {};
    DirectDdi10::ResourceMap(device, h, 0, D3D10_DDI_MAP_READ, 0, &mapped);
    ASSERT_NE(mapped.pData, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(mapped.pData), static_cast<uint8_t*>(mapped.pData) + 64),
              rt.Bytes);
    DirectDdi10::ResourceUnmap(device, h, 0);
    DirectDdi10::DestroyResource(device, h);
    EXPECT_EQ(memory, nullptr);
    EXPECT_TRUE(simgpu::Resources(0).empty());
    EXPECT_TRUE(simgpu::Resources(1).empty());

    // An open the data refuses leaves the handle memory null and tells the runtime.
    runtimeErrors.clear();
    OpenData o;
    o.Resource.assign(128, 0);
    o.Trailer().Flags = kTrailerPerAllocation;
    o.Blocks.push_back(HeaderBlock(7, 240, 0));
    o.Finish();
    // Set to a value other than null so that the null found after the failed open must have been
    // written by the entry. A value left over from earlier would be taken for a resource by a
    // later call on this handle.
    memory = reinterpret_cast<void*>(1);
    DirectDdi10::OpenResource(device, &o.Args, h, D3D10DDI_HRTRESOURCE{});
    EXPECT_EQ(memory, nullptr);
    ASSERT_FALSE(runtimeErrors.empty());
    // The entry has no return value in this driver interface, so the error callback is the one way
    // the runtime learns that the open failed.
    EXPECT_EQ(runtimeErrors.back(), E_INVALIDARG);
}


TEST_F(Resource10Test, ADoNotWaitMapOfStagingBusyOnItsGpusTimelineGivesNothingUntilTheGpuHasRun) {
    BuildGpus(2);
    // Simulated time moves only when the test moves it, so the busy state lasts as long as the
    // first step needs and does not depend on how fast the machine is.
    auto clock = std::make_shared<simgpu::ManualClock>();
    std::vector<std::shared_ptr<simgpu::TimelineExecutor>> timelines = simgpu::InstallTimelines(2, clock);
    for (auto& t : timelines) t->SetCost("ResourceUpdateSubresourceUP", 100);
    RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, 0, D3D10_DDI_USAGE_STAGING,
                       D3D10_DDI_CPU_ACCESS_READ);
    MgpuResource10* r = Create(rt);
    ASSERT_NE(r, nullptr);
    // Each GPU is given an update of its copy that its timeline has not run yet.
    std::vector<uint8_t> texels(64, 0x5A);
    for (UINT g = 0; g < 2; ++g) {
        const GpuTarget10 t = GpuTarget(device_, g, TDN_DEVICE_ENTRY(pfnResourceUpdateSubresourceUP));
        ASSERT_TRUE(t);
        // Sent straight to the driver's table, past the layer. The update costs 100 units on the
        // timeline, so with the clock standing still it stays pending and the staging copy counts
        // as busy.
        reinterpret_cast<PFND3D10DDI_RESOURCEUPDATESUBRESOURCEUP>(t.Function)(
            t.Handle, D3D10DDI_HRESOURCE{reinterpret_cast<void*>(r->CurrentAllocation->VendorHandles[g])}, 0, nullptr,
            texels.data(), 16, 64);
    }
    struct Step {
        const char* name;
        bool advance;  // the timelines run what they were given first
        bool mapped;
    };
    // The same checks run twice on one resource: first with the update pending, then after the
    // clock has moved by its full cost.
    for (const Step step : {Step{"busy", false, false}, Step{"after the update ran", true, true}}) {
        SCOPED_TRACE(step.name);
        if (step.advance) {
            // Advancing by 100 matches the cost set for the update. WaitIdle then lets the
            // timelines finish that work before the driver is asked, so the second step does not
            // race with them.
            clock->Advance(100);
            for (auto& t : timelines) t->WaitIdle();
        }
        for (UINT g = 0; g < 2; ++g) {
            // The batch is 0 because the update did not pass through a worker, which leaves the
            // driver's view of the handle to decide the answer.
            MgpuStagingBusyArgs busy = {0, r->CurrentAllocation->VendorHandles[g]};
            EXPECT_EQ(device_->ResourceIsStagingBusyOnGpu(g, &busy), step.mapped ? 0u : 1u) << "GPU " << g;
        }
        simgpu::ClearLog();
        MapRequest q = {};
        q.MapFlags = kMapRead | kMapDoNotWait;
        r->Lock(device_, &q);
        // The map the driver logged answered by its GPU's timeline.
        simgpu::Call map;
        for (const simgpu::Call& c : simgpu::Log()) {
            if (c.function == "StagingResourceMap") map = c;
        }
        ASSERT_EQ(map.function, "StagingResourceMap");
        EXPECT_EQ(map.Arg("flags"), UINT64(D3D10_DDI_MAP_FLAG_DONOTWAIT));
        // The refusal is the driver's own answer, passed on by Lock as a null pointer. With
        // do-not-wait set, Lock must neither wait for the GPU nor hand out a pointer to bytes that
        // are still to change.
        EXPECT_EQ(map.result, step.mapped ? S_OK : DXGI_DDI_ERR_WASSTILLDRAWING);
        EXPECT_EQ(q.pData != nullptr, step.mapped);
        if (q.pData) {
            EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(q.pData), static_cast<uint8_t*>(q.pData) + 64), texels);
            UnmapRequest u = {0, 0};
            // Unlock is called only for a map that succeeded; the refused one left nothing to
            // undo.
            r->Unlock(device_, &u);
        }
    }
    clock->Release();
    r->Destroy(device_);
    // The executors were installed in the simulated driver and not in the fixture, so they are
    // removed by hand, after the resource is gone, to keep them out of later tests.
    for (UINT g = 0; g < 2; ++g) simgpu::SetExecutor(g, nullptr);
}

// --- placement ---------------------------------------------------------------------------------

TEST_F(Resource10Test, MatchingAMaskThatDropsGpu1AndAddsGpu2ReleasesEveryMappingFirst) {
    BuildGpus(3, 0, 0xB0020, 0, true);
    // Creation places the texture on GPUs 0 and 1. The field goes back to 0 right after Create, so
    // the later change of mask comes from SetGpuMask and not from the policy.
    policy_->Mask = 0x3;
    RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
    rt.WithData(16, 64, 3);
    MgpuResource10* r = Create(rt);
    policy_->Mask = 0;
    ASSERT_NE(r, nullptr);
    simgpu::ClearLog();
    ASSERT_EQ(r->EnsureGpuInstances(device_), 0u);
    MgpuAllocation* a = r->CurrentAllocation;
    // Each copy is mapped on the other GPU by the driver (slot 8 of the target GPU).
    ASSERT_NE(a->QopHandles[0][1], nullptr);
    ASSERT_NE(a->QopHandles[1][0], nullptr);
    EXPECT_EQ(simgpu::CallCount("QopMapShared", 0), 1u);
    EXPECT_EQ(simgpu::CallCount("QopMapShared", 1), 1u);
    // The total is remembered before the log is cleared, so the releases can be matched against
    // the mappings that were really made.
    const unsigned mapped = simgpu::CallCount("QopMapShared");
    simgpu::ClearLog();
    // From 0x3 to 0x5: GPU 0 stays, GPU 1's copy goes and GPU 2 gets a new one. GPU 0 and GPU 1
    // have each other's copies mapped, so a mapping still open here would refer to memory about to
    // be destroyed.
    r->SetGpuMask(device_, 0x5);
    // Sequence numbers from the shared log. The last unmap overwrites the earlier ones, so if it
    // comes before the destroy and the creation, the others do too. A 0 means the call was not
    // found, which the assertions below rule out for the destroy and the creation.
    uint64_t lastUnmap = 0, destroy1 = 0, create2 = 0;
    for (const simgpu::Call& c : simgpu::Log()) {
        if (c.function == "QopUnmapShared") lastUnmap = c.seq;
        if (c.function == "DestroyResource" && c.gpu == 1) destroy1 = c.seq;
        if (c.function == "CreateResource" && c.gpu == 2) create2 = c.seq;
    }
    EXPECT_EQ(simgpu::CallCount("QopUnmapShared"), mapped) << "every cross-GPU mapping is released";
    ASSERT_NE(destroy1, 0u);
    ASSERT_NE(create2, 0u);
    EXPECT_LT(lastUnmap, destroy1);
    EXPECT_LT(lastUnmap, create2);
    EXPECT_TRUE(simgpu::Resources(1).empty());
    EXPECT_EQ(simgpu::Resources(2).size(), 1u);
    EXPECT_EQ(r->GpuMask, 0x5u);
    // Releasing a mapping must also clear its table entry; a handle left behind could be used or
    // released again for a copy that no longer exists.
    for (auto& row : a->QopHandles) {
        for (auto* h : row) EXPECT_EQ(h, nullptr);
    }
    r->Destroy(device_);
    for (UINT g = 0; g < 3; ++g) EXPECT_TRUE(simgpu::Resources(g).empty()) << "GPU " << g;
}

TEST_F(Resource10Test, OnAForeignGpu0OnlyOwnHandlesAreMadeAndNoGpuIsMapped) {
    BuildGpus(2, 0, 0xB0020, 0, true);
    // The flag sits in the adapter's configuration and not in the resource. It has to be set
    // before EnsureGpuInstances reads it, and it is cleared again at the end of the test.
    device_->Adapter->Config.Flags |= kMgpuConfigGpu0Foreign;
    RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
    MgpuResource10* r = Create(rt);
    ASSERT_NE(r, nullptr);
    simgpu::ClearLog();
    ASSERT_EQ(r->EnsureGpuInstances(device_), 0u);
    MgpuAllocation* a = r->CurrentAllocation;
    // The handles on the diagonal belong to a GPU's own copy and are still made. The two off the
    // diagonal would be one GPU's view of the other's copy; they must stay null, and the driver's
    // mapping entry must not be called.
    EXPECT_NE(a->QopHandles[0][0], nullptr);
    EXPECT_NE(a->QopHandles[1][1], nullptr);
    EXPECT_EQ(a->QopHandles[0][1], nullptr);
    EXPECT_EQ(a->QopHandles[1][0], nullptr);
    EXPECT_EQ(simgpu::CallCount("QopMapShared"), 0u);
    r->Destroy(device_);
    device_->Adapter->Config.Flags &= ~kMgpuConfigGpu0Foreign;
}

TEST_F(Resource10Test, RefreshPairCopyCopiesTheNewerEntrysBytesOnTheGpuAndStampsIt) {
    BuildGpus(2);
    RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
    MgpuResource10* r = Create(rt);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->SetPairMode(device_, 1), 1u);
    MgpuAllocationPair* pair = r->AllocationPair;
    ASSERT_NE(pair, nullptr);
    struct Case {
        UINT stamps[2];
        bool copies;
        UINT after;
    };
    // A copy happens when entry 1 is newer than the current entry 0, which then takes over its
    // stamp: 5 against 7 ends at 7. With 7 against 5 nothing moves. An entry marked kNeverWritten
    // counts as older than one stamped 3, and two such entries have nothing worth copying.
    const Case cases[] = {
        {{5, 7}, true, 7},
        {{7, 5}, false, 7},
        {{kNeverWritten, 3}, true, 3},
        {{kNeverWritten, kNeverWritten}, false, kNeverWritten},
    };
    uint8_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stamps[0] << " / " << c.stamps[1]);
        // Entry 1 holds new bytes on GPU 1; entry 0 is current.
        std::vector<uint8_t> texels(64, ++seed);
        const GpuTarget10 t = GpuTarget(device_, 1, TDN_DEVICE_ENTRY(pfnResourceUpdateSubresourceUP));
        reinterpret_cast<PFND3D10DDI_RESOURCEUPDATESUBRESOURCEUP>(t.Function)(
            t.Handle, D3D10DDI_HRESOURCE{reinterpret_cast<void*>(pair->Entries[1]->VendorHandles[1])}, 0, nullptr,
            texels.data(), 16, 64);
        pair->Stamps[0] = c.stamps[0];
        pair->Stamps[1] = c.stamps[1];
        // The pair's index and the resource's current allocation describe the same choice and are
        // set together. BytesOnGpu reads through the resource, so both it and the refresh work on
        // entry 0.
        pair->Current = 0;
        r->CurrentAllocation = pair->Entries[0];
        const std::vector<uint8_t> before = BytesOnGpu(r, 1, 64);
        simgpu::ClearLog();
        r->RefreshPairCopy(device_, 1);
        EXPECT_EQ(simgpu::CallCount("ResourceCopy", 1), c.copies ? 1u : 0u);
        EXPECT_EQ(simgpu::CallCount("ResourceCopy", 0), 0u);
        EXPECT_EQ(pair->Stamps[0], c.after);
        // When no copy is due, the bytes are compared with a read taken just before the refresh.
        // That shows entry 0 untouched without having to know what the earlier cases left in it.
        EXPECT_EQ(BytesOnGpu(r, 1, 64), c.copies ? texels : before);
    }
    r->Destroy(device_);
    for (UINT g = 0; g < 2; ++g) EXPECT_TRUE(simgpu::Resources(g).empty()) << "GPU " << g;
}

// --- shared creation and the allocation callbacks -------------------------------------------

// The last logged call of a function on a GPU (an empty call when there is none).
simgpu::Call LastCall(const std::string& function, unsigned gpu) {
    // Later matches overwrite earlier ones, so the newest call wins. Callers that need the call to
    // exist check that its function name is not empty, since a default call also answers Arg
    // lookups.
    simgpu::Call last;
    for (const simgpu::Call& c : simgpu::Log(gpu)) {
        if (c.function == function) last = c;
    }
    return last;
}

TEST_F(Resource10Test, ADynamicBufferIsSharedByEveryGpuFromGpu0sCreation) {
    struct Case {
        UINT gpus, kmd;
    };
    // Kernel interface 0x2000 is the limit between the two ways of sharing. The cases with 0x1300
    // and 0 lie below it and must fall back to OpenResource, even though the cross-GPU service is
    // there.
    for (const Case c : {Case{2, 0x2000}, Case{4, 0x2000}, Case{3, 0x1300}, Case{2, 0}}) {
        SCOPED_TRACE(testing::Message() << c.gpus << " GPUs, kernel interface 0x" << std::hex << c.kmd);
        BuildGpus(c.gpus, 0, 0xB0020, c.kmd, true);
        policy_->Dynamic = 1;
        RuntimeResource rt(D3D10DDIRESOURCE_BUFFER, DXGI_FORMAT_UNKNOWN, 256, 1, D3D10_DDI_BIND_VERTEX_BUFFER,
                           D3D10_DDI_USAGE_DYNAMIC, D3D10_DDI_CPU_ACCESS_WRITE);
        MgpuResource10* r = Create(rt);
        ASSERT_NE(r, nullptr);
        const bool shared = c.kmd >= 0x2000;
        // GPU 0 makes the resource; from 0x2000 through the cross-GPU service with an output.
        const simgpu::Call made = LastCall(shared ? "QopSlot28" : "CreateResource", 0);
        ASSERT_FALSE(made.function.empty());
        EXPECT_EQ(simgpu::CallCount("QopSlot28", 0), shared ? 1u : 0u);
        if (shared) {
            EXPECT_NE(made.Arg("output"), 0u);
        }
        // Gathers the simulated driver's id of the one resource each GPU holds. GPU 0 is visited
        // first, so ids[0] is known when the other GPUs' opens are compared with it.
        std::vector<uint64_t> ids;
        for (UINT g = 0; g < c.gpus; ++g) {
            const std::vector<simgpu::ResourceInfo> live = simgpu::Resources(g);
            ASSERT_EQ(live.size(), 1u) << "GPU " << g;
            ids.push_back(live[0].id);
            if (g == 0) continue;
            if (shared) {
                // The output that GPU 0's service creation returned is the token by which the
                // other GPUs attach. If the values differed, a GPU would be joined to some other
                // memory.
                EXPECT_EQ(LastCall("QopSlot16", g).Arg("output"), made.Arg("output")) << "GPU " << g;
                EXPECT_EQ(simgpu::CallCount("OpenResource", int(g)), 0u);
            } else {
                const simgpu::Call open = LastCall("OpenResource", g);
                EXPECT_EQ(open.Arg("srcGpu"), 0u) << "GPU " << g << " opens GPU 0's resource";
                EXPECT_EQ(open.Arg("src"), ids[0]);
                EXPECT_EQ(simgpu::CallCount("QopSlot16", int(g)), 0u);
            }
        }
        // Every GPU sees what the CPU writes through GPU 0's persistent mapping.
        ASSERT_NE(r->CurrentAllocation->PersistentPointer, nullptr);
        std::vector<uint8_t> pattern(256);
        // The factor 7 is odd, so the 256 bytes are all different: 3, 10, 17 and so on, wrapping
        // to 6 at index 37. A shifted or partly shared buffer cannot match by chance.
        for (UINT i = 0; i < 256; ++i) pattern[i] = uint8_t(i * 7 + 3);
        std::memcpy(r->CurrentAllocation->PersistentPointer, pattern.data(), pattern.size());
        // The CPU wrote once, through GPU 0's pointer, and no unmap or copy follows. Equal bytes
        // on the other GPUs therefore mean that they share the memory.
        for (UINT g = 0; g < c.gpus; ++g) EXPECT_EQ(simgpu::ResourceBytes(g, ids[g]), pattern) << "GPU " << g;
        simgpu::ClearLog();
        r->Destroy(device_);
        for (UINT g = 0; g < c.gpus; ++g) EXPECT_TRUE(simgpu::Resources(g).empty()) << "GPU " << g;
        if (shared) {
            EXPECT_EQ(simgpu::CallCount("QopSlot26", 0), 1u) << "GPU 0's service creation is ended by the service";
        }
        policy_->Dynamic = 0;
        DestroyDevice();
    }
}

TEST_F(Resource10Test, TheLayoutQueryIsAnsweredByEachGpusDriverAndAFailedQueryGivesNoWord) {
    BuildGpus(2, 0, 0xB0020, 0, true);
    RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 8, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
    MgpuResource10* r = Create(rt);
    ASSERT_NE(r, nullptr);
    for (UINT g = 0; g < 2; ++g) {
        simgpu::ClearLog();
        UINT word = 0;
        EXPECT_EQ(r->QueryGpuLayoutWord(device_, g, &word), 0u) << "GPU " << g;
        // Eight texels of four bytes make a row of 32 bytes. The texture is 8x4 rather than
        // square, so the pitch cannot be mistaken for the 16 that the height would give.
        EXPECT_EQ(word, 32u) << "the row pitch of GPU " << g << "'s copy";
        // The size query, then the query with the buffers, both of the GPU's own resource.
        EXPECT_EQ(simgpu::CallCount("QopSlot7", int(g)), 2u);
        EXPECT_EQ(simgpu::CallCount("QopSlot7", int(1 - g)), 0u);
        EXPECT_EQ(LastCall("QopSlot7", g).Arg("handle"), r->CurrentAllocation->VendorHandles[g]);
    }
    simgpu::FailCall("QopSlot7", 1, 1, 1);
    // Preset to 7 so that the check below can tell a word left alone from one overwritten with 0
    // by the failed query.
    UINT word = 7;
    EXPECT_NE(r->QueryGpuLayoutWord(device_, 1, &word), 0u);
    EXPECT_EQ(word, 7u);
    r->Destroy(device_);
}

// The runtime's allocate and deallocate callbacks as the allocation hooks reach them.
struct RuntimeLog {
    struct Allocate {
        HANDLE resource;
        D3DKMT_HANDLE handle;
        std::vector<uint8_t> data;
    };
    struct Deallocate {
        HANDLE resource;
        std::vector<D3DKMT_HANDLE> handles;
    };
    static inline std::vector<Allocate> Allocations;
    static inline std::vector<Deallocate> Deallocations;
    static HRESULT APIENTRY OnAllocate(HANDLE, D3DDDICB_ALLOCATE* a) {
        for (UINT i = 0; i < a->NumAllocations; ++i) {
            D3DDDI_ALLOCATIONINFO& info = a->pAllocationInfo[i];
            // Handles count on from the number of allocations logged so far, so they stay distinct
            // across calls: 0x700, 0x701 and onward. Clearing the log starts them again at 0x700.
            info.hAllocation = D3DKMT_HANDLE(0x700 + Allocations.size());
            // The bytes are copied because the caller's buffer need not outlive the callback. A
            // record without private data is logged with an empty vector.
            const auto* data = static_cast<const uint8_t*>(info.pPrivateDriverData);
            Allocations.push_back({a->hResource, info.hAllocation,
                                   data ? std::vector<uint8_t>(data, data + info.PrivateDriverDataSize)
                                        : std::vector<uint8_t>{}});
        }
        return S_OK;
    }
    static HRESULT APIENTRY OnDeallocate(HANDLE, const D3DDDICB_DEALLOCATE* d) {
        // Keeps both ways of releasing apart: by the runtime's resource handle, or by a list of
        // allocation handles with a null resource. The list is copied, since it belongs to the
        // caller.
        Deallocations.push_back({d->hResource, std::vector<D3DKMT_HANDLE>(d->HandleList, d->HandleList + d->NumAllocations)});
        return S_OK;
    }
};

class AllocationHookTest : public Resource10Test {
protected:
    // Call this after BuildGpus, because it copies the callback table of the device then in place
    // and swaps two entries, leaving the others as they were. The logs are static and would
    // otherwise still hold the entries of an earlier device or test.
    void Install() {
        RuntimeLog::Allocations.clear();
        RuntimeLog::Deallocations.clear();
        callbacks_ = *device_->RuntimeCallbacks.KtCallbacks;
        callbacks_.pfnAllocateCb = &RuntimeLog::OnAllocate;
        callbacks_.pfnDeallocateCb = &RuntimeLog::OnDeallocate;
        kept_ = device_->RuntimeCallbacks.KtCallbacks;
        device_->RuntimeCallbacks.KtCallbacks = &callbacks_;
    }
    // The device gets its own table back before the base teardown takes it down. After a test has
    // destroyed its device in a loop, device_ is null and there is nothing to restore.
    void TearDown() override {
        if (device_ && kept_) device_->RuntimeCallbacks.KtCallbacks = kept_;
        Resource10Test::TearDown();
    }
    D3DDDI_DEVICECALLBACKS callbacks_ = {};
    const D3DDDI_DEVICECALLBACKS* kept_ = nullptr;
};

TEST_F(AllocationHookTest, EachGpusAllocationKeepsItsKernelHandleAndReachesTheRuntimeAsItsOwnerDecides) {
    struct Case {
        const char* name;
        UINT misc;
        bool gpu0IsTheRuntimes;  // the runtime's resource handle on GPU 0's allocation
    };
    const Case cases[] = {
        {"plain texture", 0, false},
        {"shared texture", D3D10_DDI_RESOURCE_MISC_SHARED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildGpus(2);
        Install();
        RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
        rt.Args.MiscFlags = c.misc;
        MgpuResource10* r = Create(rt);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(RuntimeLog::Allocations.size(), 2u);
        // The layer records one kernel handle per GPU on the allocation, and marks separately
        // whether the runtime's resource owns it. The shared texture's copy on GPU 0 is the one
        // case here that passes the runtime's handle; GPU 1's copies are given a null resource.
        MgpuAllocation* a = r->CurrentAllocation;
        EXPECT_EQ(a->OpenCount, 2u) << "one count per allocation callback";
        for (UINT g = 0; g < 2; ++g) {
            const RuntimeLog::Allocate& seen = RuntimeLog::Allocations[g];
            const bool runtimes = g == 0 && c.gpu0IsTheRuntimes;
            EXPECT_EQ(seen.resource, runtimes ? reinterpret_cast<HANDLE>(0x5000) : nullptr) << "GPU " << g;
            EXPECT_EQ(a->AllocationRefs[g], seen.handle) << "GPU " << g;
            EXPECT_EQ(a->RuntimeAllocated[g], runtimes ? 1u : 0u) << "GPU " << g;
            // The driver's own data reaches the runtime unchanged.
            EXPECT_EQ(seen.data, simgpu::AllocationData(g, simgpu::Resources(g)[0].id)) << "GPU " << g;
        }
        // Copied out first, because the allocation object may be gone once Destroy returns.
        const D3DKMT_HANDLE handles[2] = {a->AllocationRefs[0], a->AllocationRefs[1]};
        r->Destroy(device_);
        // GPU 1 goes first; a GPU's allocation the runtime does not own is released by its handle.
        ASSERT_EQ(RuntimeLog::Deallocations.size(), 2u);
        for (UINT k = 0; k < 2; ++k) {
            // The first release logged belongs to GPU 1 and the second to GPU 0, so k = 0 looks at
            // GPU 1. GPU 0's allocation may be what others were opened from and is therefore the
            // last to go.
            const UINT g = 1 - k;
            const RuntimeLog::Deallocate& d = RuntimeLog::Deallocations[k];
            if (g == 0 && c.gpu0IsTheRuntimes) {
                EXPECT_EQ(d.resource, reinterpret_cast<HANDLE>(0x5000));
            } else {
                EXPECT_EQ(d.resource, nullptr) << "GPU " << g;
                EXPECT_EQ(d.handles, std::vector<D3DKMT_HANDLE>{handles[g]}) << "GPU " << g;
            }
        }
        DestroyDevice();
    }
}

TEST_F(AllocationHookTest, ADynamicAllocationOpensGpu0sSavedAllocationOnTheOtherGpus) {
    BuildGpus(3);
    Install();
    policy_->Dynamic = 1;
    RuntimeResource rt(D3D10DDIRESOURCE_BUFFER, DXGI_FORMAT_UNKNOWN, 256, 1, D3D10_DDI_BIND_VERTEX_BUFFER,
                       D3D10_DDI_USAGE_DYNAMIC, D3D10_DDI_CPU_ACCESS_WRITE);
    MgpuResource10* r = Create(rt);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(RuntimeLog::Allocations.size(), 1u) << "only GPU 0 allocates; the others open its allocation";
    const D3DKMT_HANDLE gpu0 = RuntimeLog::Allocations[0].handle;
    // All four table entries hold GPU 0's handle, although the device has three GPUs. A lookup for
    // any GPU number therefore leads to the single allocation the runtime made.
    for (UINT g = 0; g < 4; ++g) EXPECT_EQ(r->CurrentAllocation->AllocationRefs[g], gpu0) << "entry " << g;
    for (UINT g = 1; g < 3; ++g) {
        EXPECT_EQ(LastCall("OpenResource", g).Arg("srcGpu"), 0u) << "GPU " << g;
        EXPECT_EQ(LastCall("OpenResource", g).result, S_OK) << "GPU " << g;
    }
    policy_->Dynamic = 0;
    r->Destroy(device_);
    for (UINT g = 0; g < 3; ++g) EXPECT_TRUE(simgpu::Resources(g).empty()) << "GPU " << g;
}

// Below kernel interface 0x2000 the other GPUs open GPU 0's allocation: their destroys give
// their counts back first, so GPU 0's deallocation reaches the runtime and ends the object.
TEST_F(AllocationHookTest, ADynamicAllocationOpenedOnTheOtherGpusEndsWithGpu0sDeallocation) {
    for (UINT gpus = 2; gpus <= 4; ++gpus) {
        SCOPED_TRACE(testing::Message() << gpus << " GPUs");
        BuildGpus(gpus);
        Install();
        policy_->Dynamic = 1;
        RuntimeResource rt(D3D10DDIRESOURCE_BUFFER, DXGI_FORMAT_UNKNOWN, 256, 1, D3D10_DDI_BIND_VERTEX_BUFFER,
                           D3D10_DDI_USAGE_DYNAMIC, D3D10_DDI_CPU_ACCESS_WRITE);
        // Read before the resource is created, so the comparison at the end covers the resource's
        // whole life, including the opens on the other GPUs.
        const SIZE_T before = tdnwin32::HeapBlocksLive(PrivateHeap);
        MgpuResource10* r = Create(rt);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(RuntimeLog::Allocations.size(), 1u);
        const D3DKMT_HANDLE gpu0 = RuntimeLog::Allocations[0].handle;
        for (UINT g = 1; g < gpus; ++g) EXPECT_EQ(simgpu::CallCount("OpenResource", int(g)), 1u) << "GPU " << g;
        policy_->Dynamic = 0;
        r->Destroy(device_);
        // One allocation was made, so one deallocation is due, however many GPUs opened it. If an
        // opened copy kept its count, GPU 0's release would not be the last and this list would
        // stay empty.
        ASSERT_EQ(RuntimeLog::Deallocations.size(), 1u) << "GPU 0's allocation is given back to the runtime";
        EXPECT_EQ(RuntimeLog::Deallocations[0].handles, std::vector<D3DKMT_HANDLE>{gpu0});
        EXPECT_EQ(tdnwin32::HeapBlocksLive(PrivateHeap), before) << "the allocation object is freed";
        DestroyDevice();
    }
}

TEST_F(AllocationHookTest, TheProbesCapturedDataIsWhatTheRuntimesAllocationsCarry) {
    BuildGpus(2);
    Install();
    policy_->Extra = 2;
    RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
    // The probe's copies are made and destroyed first; their data is captured per GPU.
    std::vector<std::vector<uint8_t>> probeData(2);
    simgpu::ClearLog();
    MgpuResource10* r = Create(rt);
    policy_->Extra = 0;
    ASSERT_NE(r, nullptr);
    // The probe's two callbacks, then the runtime's own allocation of both extra allocations on
    // both GPUs (four records), then the extra allocations' own copies.
    ASSERT_GE(RuntimeLog::Allocations.size(), 6u);
    for (UINT g = 0; g < 2; ++g) probeData[g] = RuntimeLog::Allocations[g].data;
    for (UINT i = 0; i < 4; ++i) {
        // Within the four records the GPU alternates, so i % 2 picks it: records 0 and 2 carry GPU
        // 0's captured data, records 1 and 3 GPU 1's.
        EXPECT_EQ(RuntimeLog::Allocations[2 + i].data, probeData[i % 2]) << "record " << i;
    }
    r->Destroy(device_);
    for (UINT g = 0; g < 2; ++g) EXPECT_TRUE(simgpu::Resources(g).empty()) << "GPU " << g;
}

// A probe copy whose data cannot be kept gives no capture: the runtime is not asked for
// extra allocations carrying nothing, and nothing is left behind.
TEST_F(AllocationHookTest, AProbeDataCopyThatFailsAsksTheRuntimeForNoExtraAllocations) {
    BuildGpus(2);
    Install();
    RuntimeResource rt(D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, D3D10_DDI_BIND_SHADER_RESOURCE);
    // An ordinary creation comes first, just to learn how many bytes the driver's allocation data
    // takes. That size is what the heap failure below is aimed at.
    MgpuResource10* plain = Create(rt);
    ASSERT_NE(plain, nullptr);
    const size_t bytes = RuntimeLog::Allocations.at(1).data.size();
    ASSERT_NE(bytes, 0u);
    plain->Destroy(device_);
    RuntimeLog::Allocations.clear();
    const SIZE_T before = tdnwin32::HeapBlocksLive(PrivateHeap);
    policy_->Extra = 2;
    // GPU 0's copy is kept, GPU 1's is not.
    tdnwin32::FailHeapAllocOfSize(bytes, 1, 1);
    MgpuResource10* r = Create(rt);
    // Called again with zero counts so that the failure is no longer armed when the resource is
    // destroyed and the later checks allocate.
    tdnwin32::FailHeapAllocOfSize(bytes, 0, 0);
    policy_->Extra = 0;
    EXPECT_EQ(RuntimeLog::Allocations.size(), 2u) << "only the probe's own callbacks";
    // The test accepts either outcome of the creation, a resource without the extra allocations or
    // none. What it insists on is that both GPUs end up empty and the heap is back at its earlier
    // count.
    if (r) r->Destroy(device_);
    for (UINT g = 0; g < 2; ++g) EXPECT_TRUE(simgpu::Resources(g).empty()) << "GPU " << g;
    EXPECT_EQ(tdnwin32::HeapBlocksLive(PrivateHeap), before);
}

}  // namespace
}  // namespace d3d10test
