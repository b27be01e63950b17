// The Direct3D 9 adapter open through the module's export, loaded by name, over the simulated
// kernel driver and Direct3D 9 driver: the versions the export takes, the three ways and what
// each leaves loaded, and the pass-through close.
#include "d3d9_fixture.h"

#include <functional>

namespace d3d9test {
namespace {

// The adapter handle the runtime keeps after the call tells the two outcomes apart as much as the
// HRESULT does: it is set after an accepted version and null after a refused one.
TEST_F(D3d9Test, TheExportTakesItsInterfaceVersionsAndRefusesTheOthers) {
    Install(Group(1));
    struct Case {
        UINT version;
        bool accepted;
    };
    // The rule is not a single lower bound. 0x2003 is taken while both neighbours, 0x2002 and
    // 0x2004, are refused, and 0x000C is taken although it lies far below the refused 0x3003.
    const Case cases[] = {{0x000C, true},  {0x2003, true},  {0x3004, true},  {0x9001, true},
                          {0x000B, false}, {0x2002, false}, {0x2004, false}, {0x3003, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.version);
        // One installed machine serves all the cases, so the log is emptied to make each call
        // count belong to the current version alone.
        simgpu::ClearLog();
        HRESULT hr = Open(c.version);
        if (c.accepted) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_NE(rt_->OpenArgs().hAdapter, nullptr);
            EXPECT_EQ(simgpu::CallCount("OpenAdapter"), 1u);
        } else {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_EQ(rt_->OpenArgs().hAdapter, nullptr);
            // A refused version never reaches the vendor's OpenAdapter, and no reference to its
            // library remains.
            EXPECT_EQ(simgpu::CallCount("OpenAdapter"), 0u);
            EXPECT_EQ(tdnwin32::ModuleRefCount(kOldDriver), 0u);
        }
        // Closing answers S_OK even when the open was refused and left no handle. After an
        // accepted version it also ends that adapter before the next case opens.
        EXPECT_EQ(rt_->CloseAdapter(), S_OK);
    }
}

// Each row pairs a machine and its settings with the way the open must end in. The load and
// reference counts show whether another way was tried first.
TEST_F(D3d9Test, TheWayFollowsTheGpusTheDriverAndTheSettings) {
    struct Case {
        const char* name;
        // Run inside the loop once the simulated machine is new, so a row may change settings, the
        // host executable or exports before it returns the topology to install.
        std::function<simkmd::Topology(D3d9Test*)> machine;
        Way way;
        unsigned oldDriverLoads;  // zuvu9p64.dll loads the open made
        unsigned oldDriverRefs;   // its references while the adapter is open
        unsigned adapters;        // vendor adapters open
    };
    // The name is legal for a variable, since C++ gives override its special meaning only in
    // member function and class declarations.
    auto override = [](const char* text) { tdntest::SetTdnText(kTopologyOverride, text); };
    // The same linked pair as the "link kind 1" row with only the kind changed to 5, so the
    // difference between Single and Mgpu in those two rows comes from the kind alone.
    auto workstation = [](D3d9Test* t) {
        simkmd::Topology g = t->Group(2, 1);
        g.kind = 5;
        return g;
    };
    // Two loads with one reference mean that an earlier attempt left nothing behind and the
    // pass-through open then loaded the library again, as for link kind 3. A multi-GPU row has two
    // vendor adapters on a single library reference.
    const Case cases[] = {
        {"one GPU", [](D3d9Test* t) { return t->Group(1); }, Way::PassThrough, 1, 1, 1},
        {"link kind 1", [](D3d9Test* t) { return t->Group(2, 1); }, Way::Single, 1, 1, 1},
        {"link kind 2", [](D3d9Test* t) { return t->Group(2, 2); }, Way::Single, 1, 1, 1},
        {"link kind 3", [](D3d9Test* t) { return t->Group(2, 3); }, Way::PassThrough, 2, 1, 1},
        {"three linked GPUs", [](D3d9Test* t) { return t->Group(3, 1); }, Way::Single, 1, 1, 1},
        {"override 3", [&](D3d9Test* t) { override("3"); return t->Group(2, 1); }, Way::Mgpu, 1, 1, 2},
        // DynamicOb on this pair decides no multi-GPU mode: the multi-GPU way fails.
        {"override 1", [&](D3d9Test* t) { override("1"); return t->Group(2, 1); }, Way::PassThrough, 2, 1, 1},
        {"override 7", [&](D3d9Test* t) { override("7"); return t->Group(2, 1); }, Way::Single, 1, 1, 1},
        {"workstation", workstation, Way::Mgpu, 1, 1, 2},
        {"workstation, override 0", [&](D3d9Test* t) { override("0"); return workstation(t); }, Way::Single, 1, 1, 1},
        // Text that is no number overrides nothing.
        {"workstation, override x", [&](D3d9Test* t) { override("x"); return workstation(t); }, Way::Mgpu, 1, 1, 2},
        {"word 204", [](D3d9Test* t) { tdntest::SetTdnText(kDisableSingleAdapter9, "1"); return t->Group(2, 1); },
         Way::PassThrough, 2, 1, 1},
        {"word 204, workstation", [&](D3d9Test* t) { tdntest::SetTdnText(kDisableSingleAdapter9, "1"); return workstation(t); },
         Way::Mgpu, 1, 1, 2},
        {"compositor", [](D3d9Test* t) { tdnwin32::SetHostExecutable(kCompositorHost); return t->Group(2, 1); },
         Way::PassThrough, 2, 1, 1},
        {"no QopQueryAdapters9", [](D3d9Test* t) { tdnwin32::HideExport("zuvu9p64.dll", "QopQueryAdapters9"); return t->Group(2, 1); },
         Way::PassThrough, 2, 1, 1},
        {"no QopOpenAdapters9", [](D3d9Test* t) { tdnwin32::HideExport("zuvu9p64.dll", "QopOpenAdapters9"); return t->Group(2, 1); },
         Way::PassThrough, 2, 1, 1},
        {"AFR pair", [](D3d9Test* t) { return t->AfrPair(); }, Way::Mgpu, 1, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows do not undo their settings, so each starts from a new runtime, machine and kernel
        // driver. The runtime goes first because it was opened over the machine being replaced.
        rt_.reset();
        machine_ = std::make_unique<simrt::Machine>();
        simkmd::Reset();
        Install(c.machine(this));
        // Emptied after the install, so that the count below covers only what the open itself
        // loads.
        tdnwin32::ClearLoadAttempts();
        // A failed assertion leaves the whole test function, so the remaining rows are skipped
        // too.
        ASSERT_EQ(Open(), S_OK);
        unsigned loads = 0;
        // The comparison yields 0 or 1, which adds one for each attempted path containing the
        // library name, whatever directory comes before it.
        for (const std::string& path : tdnwin32::LoadAttempts()) loads += path.find("zuvu9p64.dll") != std::string::npos;
        EXPECT_EQ(loads, c.oldDriverLoads);
        EXPECT_EQ(tdnwin32::ModuleRefCount(kOldDriver), c.oldDriverRefs);
        EXPECT_EQ(simgpu::LiveAdapters9(), c.adapters);
        EXPECT_EQ(OpenedWay(), c.way) << WayName(OpenedWay());
        EXPECT_EQ(rt_->CloseAdapter(), S_OK);
        // Whatever the way, one close must return both the vendor adapters and the library
        // reference.
        EXPECT_EQ(simgpu::LiveAdapters9(), 0u);
        EXPECT_EQ(tdnwin32::ModuleRefCount(kOldDriver), 0u);
    }
}

// The plain pair here is the one that opens as Single with the older driver. With the new
// generation driver it passes through, and only the workstation pair reaches the multi-GPU way.
TEST_F(D3d9Test, TheNewGenerationDriverIsOpenedByTheModuleAndNeverLoadsTheOlderOne) {
    struct Case {
        const char* name;
        bool workstation;
        Way way;
        unsigned adapters;
    };
    const Case cases[] = {
        {"linked pair without a multi-GPU mode", false, Way::PassThrough, 1},
        {"workstation pair", true, Way::Mgpu, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rt_.reset();
        machine_ = std::make_unique<simrt::Machine>();
        simkmd::Reset();
        simkmd::Topology t = Group(2, 1);
        if (c.workstation) t.kind = 5;
        // Takes the topology by pointer and must run before Install, which receives the finished
        // description.
        UseNewGenDriver(&t);
        Install(t);
        tdnwin32::ClearLoadAttempts();
        ASSERT_EQ(Open(), S_OK);
        for (const std::string& path : tdnwin32::LoadAttempts()) EXPECT_EQ(path.find("zuvu9p64.dll"), std::string::npos);
        // Both libraries hold exactly one reference in either way, even when two vendor adapters
        // are open.
        EXPECT_EQ(tdnwin32::ModuleRefCount(kNewGenDrivers[0]), 1u);
        EXPECT_EQ(tdnwin32::ModuleRefCount(kNewGenDrivers[1]), 1u);
        EXPECT_EQ(simgpu::LiveAdapters9(), c.adapters);
        // The services are initialised once per vendor adapter in the multi-GPU way, so two
        // adapters give 2, and not at all for pass-through.
        EXPECT_EQ(simgpu::CallCount("QdxInitQopAdapterServices"), c.workstation ? 2u : 0u);
        EXPECT_EQ(OpenedWay(), c.way);
        EXPECT_EQ(rt_->CloseAdapter(), S_OK);
        EXPECT_EQ(tdnwin32::ModuleRefCount(kNewGenDrivers[0]), 0u);
        EXPECT_EQ(tdnwin32::ModuleRefCount(kNewGenDrivers[1]), 0u);
    }
}

TEST_F(D3d9Test, AFailedOpenLeavesNoLibraryAndReturnsTheVendorsResult) {
    struct Case {
        const char* name;
        // Injected after the machine is set up and before the open, so only the open meets the
        // failure.
        std::function<void()> fail;
        HRESULT result;
    };
    // A result the vendor returned goes back to the runtime unchanged, here E_OUTOFMEMORY. When
    // the library or its export is absent there is no vendor result to pass on, and the answer is
    // E_FAIL.
    const Case cases[] = {
        {"vendor OpenAdapter fails", [] { simgpu::FailCall("OpenAdapter", 0, 1, simgpu::kAnyGpu, E_OUTOFMEMORY); }, E_OUTOFMEMORY},
        {"no vendor library", [] { tdnwin32::FailModuleLoad("zuvu9p64.dll", 0, 100); }, E_FAIL},
        {"no OpenAdapter export", [] { tdnwin32::HideExport("zuvu9p64.dll", "OpenAdapter"); }, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rt_.reset();
        machine_ = std::make_unique<simrt::Machine>();
        simkmd::Reset();
        Install(Group(1));
        c.fail();
        EXPECT_EQ(Open(), c.result);
        EXPECT_EQ(tdnwin32::ModuleRefCount(kOldDriver), 0u);
        EXPECT_EQ(simgpu::LiveAdapters9(), 0u);
        // Removes the injected failures so that they cannot reach the next row or a later test.
        tdnwin32::ClearFailures();
    }
}

TEST_F(D3d9Test, AVendorDirectoryTooLongForTheDriversPathLoadsNothing) {
    simkmd::Topology t = Group(1);
    // The directory alone has 3 + 250 + 1 = 254 characters, which is below the Windows MAX_PATH of
    // 260. Adding the 12 characters of zuvu9p64.dll makes 266, so only the joined path is too
    // long.
    t.gpus[0].vendorDir = "C:\\" + std::string(250, 'v') + "\\";
    Install(t);
    tdnwin32::ClearLoadAttempts();
    EXPECT_EQ(Open(), E_FAIL);
    // The open must give up before asking for the library at all, so even an attempt without the
    // extension counts as a failure.
    for (const std::string& path : tdnwin32::LoadAttempts()) EXPECT_EQ(path.find("zuvu9p64"), std::string::npos) << path;
    EXPECT_EQ(simgpu::LiveAdapters9(), 0u);
}

TEST_F(D3d9Test, AFailedPassThroughCloseKeepsTheLibraryAndCanBeRepeated) {
    Install(Group(1));
    ASSERT_EQ(Open(), S_OK);
    // The failure covers one call only, which lets the second close below succeed.
    simgpu::FailCall("CloseAdapter9", 0, 1, simgpu::kAnyGpu, E_OUTOFMEMORY);
    EXPECT_EQ(rt_->CloseAdapter(), E_OUTOFMEMORY);
    // The vendor's adapter is still open after the failed close, so its code must stay loaded for
    // the repeat. The reference is dropped only once the vendor has agreed to close.
    EXPECT_EQ(tdnwin32::ModuleRefCount(kOldDriver), 1u);
    EXPECT_EQ(rt_->CloseAdapter(), S_OK);
    EXPECT_EQ(tdnwin32::ModuleRefCount(kOldDriver), 0u);
    EXPECT_EQ(simgpu::LiveAdapters9(), 0u);
}

// The single vendor adapter whose vendor close fails stays whole: the failure is answered, the
// vendor's adapter stays open, and the runtime's next close closes it (ASan: no use after free).
TEST_F(D3d9Test, AFailedSingleAdapterCloseKeepsTheAdapterAndCanBeRepeated) {
    // A pair with link kind 1 and no overrides takes the single adapter way.
    Install(Group(2, 1));
    ASSERT_EQ(Open(), S_OK);
    ASSERT_EQ(simgpu::LiveAdapters9(), 1u);
    simgpu::FailCall("CloseAdapter9", 0, 1, simgpu::kAnyGpu, E_OUTOFMEMORY);
    EXPECT_EQ(rt_->CloseAdapter(), E_OUTOFMEMORY);
    EXPECT_EQ(simgpu::LiveAdapters9(), 1u);
    EXPECT_EQ(rt_->CloseAdapter(), S_OK);
    EXPECT_EQ(simgpu::LiveAdapters9(), 0u);
}

// The single vendor adapter makes the pass-through device, its vendor device created for the
// callback tracker and the hooks registered with the vendor's cross-node service; without that
// service the creation fails and leaves no vendor device. The multi-GPU way has no device.
TEST_F(D3d9Test, CreateDeviceByWay) {
    struct Case {
        const char* name;
        bool workstation;
        bool service;
        HRESULT result;
        unsigned vendorCreates, vendorDestroys, registrations;
    };
    // Without the service the counts are 1 create, 1 destroy and 0 registrations: the vendor
    // device already exists when the creation fails and has to be destroyed again. The multi-GPU
    // row never asks the vendor for a device.
    const Case cases[] = {
        {"single, with the service", false, true, S_OK, 1, 1, 1},
        {"single, without the service", false, false, E_FAIL, 1, 1, 0},
        {"multi-GPU", true, true, E_NOTIMPL, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rt_.reset();
        // The second row needs the service table of the first to be gone, so the simulated driver
        // is reset before each row chooses its services.
        simgpu::Reset9();
        simgpu::ClearLog();
        simkmd::Topology t = Group(2, 1);
        if (c.workstation) t.kind = 5;
        Install(t);
        if (c.service) simgpu::SetSingleAdapterServices9(simgpu::NodeServiceTable9());
        ASSERT_EQ(Open(), S_OK);
        EXPECT_EQ(rt_->CreateDevice(0x9001), c.result);
        if (c.result == S_OK) {
            EXPECT_NE(rt_->Device(), nullptr);
            EXPECT_EQ(rt_->DestroyDevice(), S_OK);
            // Destroying the device must take back its registration, one for one, so the vendor's
            // service keeps no hooks of a dead device.
            EXPECT_EQ(simgpu::CallCount("NodeServiceUnregister9"), 1u);
        } else {
            EXPECT_EQ(rt_->Device(), nullptr);
        }
        // Read after the destroy above, so the successful row counts its own DestroyDevice9 as
        // well.
        EXPECT_EQ(simgpu::CallCount("CreateDevice9"), c.vendorCreates);
        EXPECT_EQ(simgpu::CallCount("DestroyDevice9"), c.vendorDestroys);
        EXPECT_EQ(simgpu::CallCount("NodeServiceRegister9"), c.registrations);
        // The vendor device's escape at its creation reached the runtime through the tracker.
        for (const simgpu::Call& call : simgpu::Log()) {
            if (call.function != "CreateDevice9") continue;
            for (const auto& [name, value] : call.args) {
                if (name == "escape") {
                    EXPECT_EQ(value, 0u);
                }
            }
        }
        rt_->CloseAdapter();
    }
}

}  // namespace
}  // namespace d3d9test
