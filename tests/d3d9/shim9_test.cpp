// The new-generation driver opened by the module: the version clamp, the adapter services per
// GPU, a partial group open, and the device-callback shim of another maker's GPU 0.
#include "d3d9_fixture.h"

namespace d3d9test {
namespace {

// Opens simulated adapters through the new-generation driver and compares what the vendor and the
// runtime each saw. A test resets runtime, machine and kernel simulation, installs a topology with
// OneGpu or Pair, and calls Open; simgpu's log then shows the vendor's side, and rt_->Callbacks(),
// filtered by Named, the runtime's. Settings on simgpu that matter at the open, such as the driver
// version or an injected failure, have to be made between installing and opening.
class Shim9Test : public D3d9Test {
public:
    // One GPU of the given chip family behind the new-generation driver.
    void OneGpu(UINT chipFamily, UINT kmdInterface = 0) {
        simkmd::Topology t = Group(1);
        t.gpus[0].chipFamily = chipFamily;
        // 0 leaves the flag and version that Group chose; another value sets bit 9 together with
        // the version.
        if (kmdInterface) {
            t.flags |= 1u << 9;
            t.kmdInterfaceVersion = kmdInterface;
        }
        UseNewGenDriver(&t);
        Install(t);
    }
    // A workstation pair behind the new-generation driver (the multi-GPU way).
    void Pair(UINT chipFamily0) {
        simkmd::Topology t = Group(2, 1);
        t.kind = 5;
        // GPU 0's family is the variable; GPU 1 keeps the one Group gave it, so its share of the
        // expectations is the same in each case.
        t.gpus[0].chipFamily = chipFamily0;
        UseNewGenDriver(&t);
        Install(t);
    }
    std::vector<simrt::Callback9> Named(const std::string& name) {
        std::vector<simrt::Callback9> out;
        for (const simrt::Callback9& c : rt_->Callbacks()) {
            if (c.name == name) out.push_back(c);
        }
        return out;
    }
    // The trailer is the last 64 bytes, 16 words: for 164 bytes, word 3 lies at 164 - 64 + 12 =
    // 112. Fewer than 64 bytes would wrap the unsigned subtraction, so callers check the size
    // first.
    UINT TrailerWord(const simrt::Callback9& c, unsigned word) { return Word(c.bytes, c.bytes.size() - 64 + 4 * word); }
};

TEST_F(Shim9Test, OlderKernelDriversSeeVersion3004) {
    struct Case {
        UINT kmdInterface;
        UINT seen;
    };
    const Case cases[] = {{0, 0x3004}, {0x1200, 0x3004}, {0x1300, 0x4002}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.kmdInterface);
        rt_.reset();
        machine_ = std::make_unique<simrt::Machine>();
        simkmd::Reset();
        OneGpu(141, c.kmdInterface);
        // With 0x4002 on the vendor's and the runtime's side in each case, the kernel interface
        // alone decides: 0 and 0x1200 lower the version to 0x3004, 0x1300 lets 0x4002 through.
        simgpu::SetDriverVersion9(0x4002);
        ASSERT_EQ(Open(0x4002), S_OK);
        const std::vector<simgpu::Call> log = simgpu::Log();
        unsigned opens = 0;
        for (const simgpu::Call& call : log) {
            if (call.function != "OpenAdapter") continue;
            ++opens;
            EXPECT_EQ(call.Arg("version"), c.seen);
        }
        EXPECT_EQ(opens, 1u);
        EXPECT_EQ(rt_->OpenArgs().DriverVersion, c.seen);
        ASSERT_EQ(rt_->CreateDevice(0x4002), S_OK);
        EXPECT_EQ(simgpu::Log().back().function, "CreateDevice9");
    }
}

TEST_F(Shim9Test, AnotherMakersGpuGetsATrailerOnEveryAllocationAndOverlay) {
    // A size of 0 shows that the trailer is added even where the vendor passes no private data:
    // the runtime then gets 64 bytes, nothing but trailer.
    for (UINT bytes : {100u, 0u}) {
        SCOPED_TRACE(bytes);
        rt_.reset();
        machine_ = std::make_unique<simrt::Machine>();
        simkmd::Reset();
        OneGpu(0);
        simgpu::SetPrivateDataSizes9(bytes, bytes);
        ASSERT_EQ(Open(), S_OK);
        ASSERT_EQ(rt_->CreateDevice(0x9001), S_OK);
        D3DDDIARG_CREATERESOURCE resource{};
        ASSERT_EQ(rt_->DeviceFuncs().pfnCreateResource(rt_->Device(), &resource), S_OK);
        D3DDDIARG_CREATEOVERLAY overlay{};
        ASSERT_EQ(rt_->DeviceFuncs().pfnCreateOverlay(rt_->Device(), &overlay), S_OK);

        const auto allocations = Named("AllocateCb");
        const auto overlays = Named("CreateOverlayCb");
        ASSERT_EQ(allocations.size(), 1u);
        ASSERT_EQ(overlays.size(), 1u);
        for (const simrt::Callback9* c : {&allocations[0], &overlays[0]}) {
            EXPECT_EQ(c->handle, rt_->RuntimeDevice());
            ASSERT_EQ(c->size, bytes + 64);
            ASSERT_EQ(c->bytes.size(), bytes + 64);
            for (UINT i = 0; i < bytes; ++i) EXPECT_EQ(c->bytes[i], uint8_t((c == &allocations[0] ? 0x40 : 0x80) + i));
            EXPECT_EQ(TrailerWord(*c, 15), bytes);
            EXPECT_EQ(TrailerWord(*c, 0), 0u);
        }
        // The checksum: the sum of (i XOR word i) over the 16 words, the checksum word taken as 0.
        UINT sum = 0;
        for (unsigned i = 0; i < 16; ++i) sum += i ^ (i == 3 ? 0u : TrailerWord(allocations[0], i));
        EXPECT_EQ(TrailerWord(allocations[0], 3), sum);
        if (bytes == 100) {
            // 212 results when the size is the one word that is not 0: words 0 to 14 add 0 + 1 +
            // ... + 14 = 105, and word 15 adds 15 XOR 100 = 107.
            EXPECT_EQ(sum, 212u);
        }
        // Overlays carry the size word but no checksum.
        EXPECT_EQ(TrailerWord(overlays[0], 3), 0u);
        // The runtime's handles come back to the vendor.
        for (const simgpu::Call& call : simgpu::Log()) {
            if (call.function == "CreateResource9" || call.function == "CreateOverlay9") {
                EXPECT_NE(call.Arg(call.function == "CreateResource9" ? "kmResource" : "kernelOverlay"), 0u);
            }
        }
    }
}

TEST_F(Shim9Test, TheDeviceEscapeReachesTheRuntimeWithItsOwnHandles) {
    for (UINT family : {0u, 141u}) {
        SCOPED_TRACE(family);
        rt_.reset();
        machine_ = std::make_unique<simrt::Machine>();
        simkmd::Reset();
        OneGpu(family);
        ASSERT_EQ(Open(), S_OK);
        ASSERT_EQ(rt_->CreateDevice(0x9001), S_OK);
        const auto escapes = Named("EscapeCb");
        ASSERT_EQ(escapes.size(), 1u);
        EXPECT_EQ(escapes[0].handle, rt_->RuntimeAdapter());
        EXPECT_EQ(escapes[0].device, rt_->RuntimeDevice());
        EXPECT_EQ(escapes[0].size, 16u);
    }
}

TEST_F(Shim9Test, ShortCallbackTablesOfOlderRuntimesAreReadOnlyAsFarAsTheyGo) {
    // The runtime's table is a block of exactly its version's size: reading past it is caught.
    for (UINT family : {0u, 141u}) {
        for (UINT version : {0x2003u, 0x3004u, 0x4002u}) {
            SCOPED_TRACE(testing::Message() << family << " " << std::hex << version);
            rt_.reset();
            machine_ = std::make_unique<simrt::Machine>();
            simkmd::Reset();
            // 0x1300 keeps the version clamp out of this test: with an older interface 0x4002
            // would be opened as 0x3004 and the longest table would not be tried.
            OneGpu(family, 0x1300);
            simgpu::SetPrivateDataSizes9(8, 8);
            ASSERT_EQ(Open(version), S_OK);
            ASSERT_EQ(rt_->CreateDevice(version), S_OK);
            D3DDDIARG_CREATERESOURCE resource{};
            EXPECT_EQ(rt_->DeviceFuncs().pfnCreateResource(rt_->Device(), &resource), S_OK);
            EXPECT_EQ(Named("AllocateCb").size(), 1u);
        }
    }
}

TEST_F(Shim9Test, AdapterServicesGoOnlyToTheMakersGpus) {
    for (UINT family0 : {0u, 141u}) {
        SCOPED_TRACE(family0);
        rt_.reset();
        machine_ = std::make_unique<simrt::Machine>();
        simkmd::Reset();
        Pair(family0);
        ASSERT_EQ(Open(), S_OK);
        EXPECT_EQ(simgpu::LiveAdapters9(), 2u);
        // Both GPUs are opened in either case; the family decides whether GPU 0 also gets the
        // services call.
        EXPECT_EQ(simgpu::CallCount("QdxInitQopAdapterServices", 0), family0 ? 1u : 0u);
        EXPECT_EQ(simgpu::CallCount("QdxInitQopAdapterServices", 1), 1u);
    }
}

TEST_F(Shim9Test, APartialGroupOpenLeavesNothingAndEndsInThePassThrough) {
    struct Case {
        const char* name;
        const char* call;
        unsigned skip;
    };
    const Case cases[] = {{"GPU 1's open fails", "OpenAdapter", 1}, {"GPU 1's services fail", "QdxInitQopAdapterServices", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rt_.reset();
        machine_ = std::make_unique<simrt::Machine>();
        simkmd::Reset();
        Pair(141);
        // Skipping one call lets GPU 0 through and fails GPU 1, so the group is already half open;
        // Open still returns S_OK because another way is tried after it.
        simgpu::FailCall(c.call, c.skip, 1);
        ASSERT_EQ(Open(), S_OK);
        // Only the pass-through's own adapter on GPU 0 is left.
        EXPECT_EQ(simgpu::LiveAdapters9(), 1u);
        EXPECT_EQ(OpenedWay(), Way::PassThrough);
        EXPECT_EQ(rt_->CloseAdapter(), S_OK);
        EXPECT_EQ(simgpu::LiveAdapters9(), 0u);
        // A module reference left by the abandoned group open would show here as a count above 0.
        EXPECT_EQ(tdnwin32::ModuleRefCount(kNewGenDrivers[0]), 0u);
        EXPECT_EQ(tdnwin32::ModuleRefCount(kNewGenDrivers[1]), 0u);
    }
}

}  // namespace
}  // namespace d3d9test
