// The device's initialisation through the adapter's CreateDevice, over the recording vendor
// adapter and runtime: the interface it speaks, the workers and their GPU map, the present
// events and ring, the entry set it installs, the escapes that reach the kernel driver, the
// extension channel's index, and the GPU monitor.
#include "d3d10/entry_sets.h"
#include "d3d10/gpu_monitor.h"
#include "ddi10/direct_ddi10.h"
#include "policy/base_policy.h"
#include "simkmd/simkmd.h"
#include "vendor_recorder.h"
#include "win32/failpoints.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

namespace tdn {
namespace {

UINT APIENTRY QopInitOk(void*, void*) { return kQopOk; }
UINT APIENTRY QopDestroyOk(void*, void*) { return kQopOk; }
// The vendor's answer to the extension-index service: its first u32 is the index.
struct ExtensionIndex {
    static inline UINT result = kQopOk, index = 7;
    static UINT APIENTRY Answer(void*, void* record) {
        std::memcpy(record, &index, sizeof index);
        return result;
    }
};

// The runtime's escape callback hands the packet to the simulated kernel driver.
HRESULT APIENTRY KmdEscape(HANDLE, const D3DDDICB_ESCAPE* e) {
    return simkmd::ServeEscape(0, e->pPrivateDriverData, e->PrivateDriverDataSize) == STATUS_SUCCESS ? S_OK : E_FAIL;
}

UINT Get32(const std::vector<uint8_t>& p, size_t at) {
    UINT v = 0;
    std::memcpy(&v, p.data() + at, sizeof v);
    return v;
}
UINT64 Get64(const std::vector<uint8_t>& p, size_t at) {
    UINT64 v = 0;
    std::memcpy(&v, p.data() + at, sizeof v);
    return v;
}

const char* const kSetNames[] = {"DirectDdi10", "LockedDdi10", "EpMtDdi10", "EpMtLockedDdi10"};
template <UINT K>
UINT APIENTRY SwitchOf(MgpuDevice10*, UINT) {
    return K;
}

// Stand-ins of the four entry sets, each with a mode switch of its own that tells which was
// installed.
struct TestSets {
    EntrySet10 sets[4];
    TestSets() {
        const SwitchGpuModeFn switches[] = {&SwitchOf<0>, &SwitchOf<1>, &SwitchOf<2>, &SwitchOf<3>};
        for (UINT k = 0; k < 4; ++k) {
            sets[k] = DirectDdi10::Set();
            sets[k].Name = kSetNames[k];
            sets[k].SwitchGpuMode = switches[k];
        }
    }
    // The stand-ins in place of whatever the process had registered (kept for Restore).
    void Register() {
        for (UINT k = 0; k < 4; ++k) {
            const EntrySet10* current = EntrySet10Of(EntrySetKind(k));
            if (current && current != &sets[k]) saved[k] = current;
            RegisterEntrySet10(EntrySetKind(k), &sets[k]);
        }
    }
    static void Unregister() {
        for (UINT k = 0; k < 4; ++k) RegisterEntrySet10(EntrySetKind(k), nullptr);
    }
    // The sets the process had before Register, so that later suites of the program find them.
    void Restore() {
        for (UINT k = 0; k < 4; ++k) RegisterEntrySet10(EntrySetKind(k), saved[k]);
    }
    const EntrySet10* saved[4] = {};
};

class DeviceInitTest : public VendorDevicesTest {
public:
    void SetUp() override {
        VendorDevicesTest::SetUp();
        simkmd::Reset();
        tdnwin32::ClearFailPoints();
        RegisterBasePolicy();
        adapter_.ThreadingCaps = 0;
        adapter_.Info.Flags = 0;
        adapter_.Info.KmdInterfaceVersion = 0;
        adapter_.Config = {};
        adapter_.PrimaryGpu = 0;
        adapter_.PassthroughReason = ReasonDefault;
        adapter_.AppMigrationActive = 0;
        adapter_.RuntimeInterface = adapter_.RuntimeVersion = 0;
        qop_.Slots[kQopInit] = &QopInitOk;
        qop_.Slots[kQopDestroy] = &QopDestroyOk;
        adapter_.QopServices = qop_;
        kt_[9] = reinterpret_cast<void*>(&KmdEscape);
        args_.Flags = 0;  // extra threads allowed
        sets_.Register();
        ExtensionIndex::result = kQopOk;
        ExtensionIndex::index = 7;
    }
    void TearDown() override {
        Destroy();
        sets_.Restore();
        tdnwin32::ClearFailPoints();
        VendorDevicesTest::TearDown();
    }
    // CreateDevice in the test memory; the device on success.
    MgpuDevice10* Create(HRESULT expected = S_OK) {
        rt_ = RuntimeTables();
        args_.hDrvDevice.pDrvPrivate = memory_;
        args_.pDeviceFuncs = reinterpret_cast<D3D10DDI_DEVICEFUNCS*>(rt_.device);
        args_.DXGIBaseDDI.pDXGIDDIBaseFunctions = reinterpret_cast<DXGI_DDI_BASE_FUNCTIONS*>(rt_.dxgi);
        args_.ppfnRetrieveSubObject = &rt_.retrieve;
        const HRESULT hr = MgpuAdapter10::CreateDevice(D3D10DDI_HADAPTER{&adapter_}, &args_);
        EXPECT_EQ(hr, expected);
        made_ = SUCCEEDED(hr) ? reinterpret_cast<MgpuDevice10*>(memory_) : nullptr;
        Recorder::device = made_;
        return made_;
    }
    // The runtime's DestroyDevice through the filled slot.
    void Destroy() {
        if (!made_) return;
        reinterpret_cast<PFND3D10DDI_DESTROYDEVICE>(rt_.device[99])(D3D10DDI_HDEVICE{made_});
        made_ = nullptr;
    }
    // One case of a table: a fresh fixture, the case's changes, CreateDevice.
    MgpuDevice10* CreateCase(const std::function<void(DeviceInitTest&)>& setup, HRESULT expected = S_OK) {
        SetUp();
        setup(*this);
        return Create(expected);
    }
    // Its end: the device destroyed through the runtime's table and the fixture undone.
    void EndCase() {
        Destroy();
        sets_.Restore();
        VendorDevicesTest::TearDown();
        device_ = nullptr;
    }
    // The set whose members the runtime's tables hold.
    static std::string Installed(MgpuDevice10* d) {
        return d->SwitchGpuMode ? kSetNames[d->SwitchGpuMode(d, 0)] : "none";
    }
    // The escapes the kernel driver received with a code (and sub-code when given).
    static std::vector<simkmd::EscapeRecord> EscapesOf(UINT code, UINT subCode = 0) {
        std::vector<simkmd::EscapeRecord> out;
        for (const simkmd::EscapeRecord& e : simkmd::Escapes()) {
            if (e.code == code && (subCode == 0 || e.subCode == subCode)) out.push_back(e);
        }
        return out;
    }


    QopServiceTable qop_ = {};
    TestSets sets_;
    RuntimeTables rt_;
    MgpuDevice10* made_ = nullptr;
};

// The worker of GPU g as an index into GpuMtWorkers, -1 for a GPU that calls its driver itself.
std::vector<int> WorkerMap(const MgpuDevice10* d) {
    std::vector<int> out;
    for (UINT g = 0; g < d->GpuMt.GpuCount; ++g) {
        int w = -1;
        for (UINT k = 0; k < kMtMaxGpus; ++k) {
            if (d->GpuMt.GpuQueues[g] && d->GpuMt.GpuQueues[g] == d->GpuMt.GpuMtWorkers[k]) w = int(k);
        }
        out.push_back(w);
    }
    return out;
}

TEST_F(DeviceInitTest, TheWorkersTheirGpuMapAndTheEntrySetFollowTheSettingsAndTheAdapter) {
    struct Case {
        const char* name;
        std::function<void(DeviceInitTest&)> setup;
        const char* set;
        bool epmt;
        std::vector<int> map;
        UINT chainEvents, doneEvents, ring;
        bool perGpuLocks;
    };
    // The events one creation with three chain and three done events makes: the chain's
    // second is the fifth from the end.
    SetWord(MgpuSettings::GpuMtWorkerCount, 2);
    SetWord(MgpuSettings::GpuPresentRingSize, 3);
    tdnwin32::ClearReachedPoints();
    ASSERT_NE(Create(), nullptr);
    unsigned events = 0;
    for (const auto& [point, calls] : tdnwin32::ReachedPoints()) {
        if (point == "win32:CreateEvent") events = calls;
    }
    ASSERT_GE(events, 6u);
    Destroy();
    const unsigned secondChainEvent = events - 5;

    const auto word = [](UINT w, UINT v) { return [w, v](DeviceInitTest& t) { t.SetWord(w, v); }; };
    const Case cases[] = {
        {"defaults", [](DeviceInitTest&) {}, "EpMtDdi10", true, {-1, -1}, 0, 0, 1, false},
        {"threads disabled by the application", [](DeviceInitTest& t) { t.args_.Flags |= 1u; }, "DirectDdi10", false,
         {-1, -1}, 0, 0, 1, false},
        {"EpMt switched off", word(MgpuSettings::EpMtEnable, 0), "DirectDdi10", false, {-1, -1}, 0, 0, 1, false},
        {"kernel driver 0x2000",
         [](DeviceInitTest& t) {
             t.adapter_.Info.Flags = kInfoFlagInterfaceVersion;
             t.adapter_.Info.KmdInterfaceVersion = 0x2000;
         },
         "EpMtLockedDdi10", true, {-1, -1}, 0, 0, 1, false},
        {"kernel driver 0x2000 without threads",
         [](DeviceInitTest& t) {
             t.adapter_.Info.Flags = kInfoFlagInterfaceVersion;
             t.adapter_.Info.KmdInterfaceVersion = 0x2000;
             t.args_.Flags |= 1u;
         },
         "LockedDdi10", false, {-1, -1}, 0, 0, 1, false},
        {"free-threaded GPUs",
         [](DeviceInitTest& t) {
             t.adapter_.ThreadingCaps = 1;
             t.args_.Flags &= ~0x10u;
             t.SetWord(MgpuSettings::GpuMtWorkerCount, 2);
         },
         "EpMtLockedDdi10", true, {0, 1}, 0, 1, 1, true},
        {"three GPUs, two workers",
         [](DeviceInitTest& t) {
             t.adapter_.GpuCount = 3;
             t.adapter_.GpuMask = 0x7;
             t.SetWord(MgpuSettings::GpuMtWorkerCount, 2);
         },
         "EpMtDdi10", true, {0, 1, 0}, 0, 1, 1, false},
        {"GPU 0 foreign: GPU 1 direct",
         [](DeviceInitTest& t) {
             t.adapter_.Config.Flags = kMgpuConfigGpu0Foreign;
             t.adapter_.PrimaryGpu = 1;
             t.adapter_.RuntimeInterface = 0xA0002;
             t.SetWord(MgpuSettings::GpuMtWorkerCount, 1);
         },
         "EpMtDdi10", true, {0, -1}, 0, 1, 1, false},
        {"GPU 0 foreign on a new runtime: none",
         [](DeviceInitTest& t) {
             t.adapter_.Config.Flags = kMgpuConfigGpu0Foreign;
             t.adapter_.PrimaryGpu = 1;
             t.adapter_.RuntimeInterface = 0xB000A;
             t.adapter_.RuntimeVersion = 0x2000A;
             t.SetWord(MgpuSettings::GpuMtWorkerCount, 1);
         },
         "EpMtDdi10", true, {-1, -1}, 0, 0, 1, false},
        {"no EpMt worker on 11.x: none",
         [](DeviceInitTest& t) {
             t.args_.Flags |= 1u;
             t.SetWord(MgpuSettings::GpuMtWorkerCount, 2);
         },
         "DirectDdi10", false, {-1, -1}, 0, 0, 1, false},
        {"a worker that cannot start: none, absorbed",
         [](DeviceInitTest& t) {
             t.SetWord(MgpuSettings::GpuMtWorkerCount, 2);
             tdnwin32::FailThreadStart(2, 1);  // the EpMt worker and GpuMt worker 0 start
         },
         "EpMtDdi10", true, {-1, -1}, 0, 0, 1, false},
        {"present ring 3 in AFR",
         [](DeviceInitTest& t) {
             t.SetWord(MgpuSettings::GpuMtWorkerCount, 2);
             t.SetWord(MgpuSettings::GpuPresentRingSize, 3);
         },
         "EpMtDdi10", true, {0, 1}, 3, 3, 3, false},
        {"present ring 3 in pass-through",
         [](DeviceInitTest& t) {
             t.adapter_.Mode = kModePassthrough;
             t.SetWord(MgpuSettings::GpuMtWorkerCount, 2);
             t.SetWord(MgpuSettings::GpuPresentRingSize, 3);
         },
         "EpMtDdi10", true, {0, 1}, 0, 3, 3, false},
        {"present ring 3 without workers", word(MgpuSettings::GpuPresentRingSize, 3), "EpMtDdi10", true, {-1, -1}, 0,
         0, 3, false},
        {"a chain event that cannot be made",
         [secondChainEvent](DeviceInitTest& t) {
             t.SetWord(MgpuSettings::GpuMtWorkerCount, 2);
             t.SetWord(MgpuSettings::GpuPresentRingSize, 3);
             tdnwin32::FailPoint("win32:CreateEvent", secondChainEvent, 1);
         },
         "EpMtDdi10", true, {0, 1}, 0, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MgpuDevice10* d = CreateCase(c.setup);
        ASSERT_NE(d, nullptr);
        tdnwin32::ClearFailures();
        tdnwin32::ClearFailPoints();
        EXPECT_EQ(Installed(d), c.set);
        EXPECT_NE(rt_.device[99], &RuntimeTables::sentinel);
        EXPECT_EQ(d->EpMtQueue != nullptr, c.epmt);
        EXPECT_EQ(WorkerMap(d), c.map);
        EXPECT_EQ(d->PresentChainEvents.Count, c.chainEvents);
        EXPECT_EQ(d->PresentDoneEvents.Count, c.doneEvents);
        for (UINT i = 0; i < d->PresentDoneEvents.Count; ++i) EXPECT_NE(*d->PresentDoneEvents.Cells[i], nullptr) << i;
        EXPECT_EQ(d->GpuPresentRing.Capacity, c.ring);
        EXPECT_EQ((d->DeviceFlags & kDeviceFlagPerGpuLocks) != 0, c.perGpuLocks);
        EndCase();
    }
}


// What the device speaks and keeps: the normalised interface, the present data the EpMt
// presents copy, the extension channel's borrowed index (the vendor's service 44, absent from
// the layer's table), and the early return where GPU 0 is another maker's and alone.
TEST_F(DeviceInitTest, InterfacePresentDataAndTheExtensionIndex) {
    struct Case {
        const char* name;
        std::function<void(DeviceInitTest&)> setup;
        UINT ddi, members, presentData;
        bool extensionTls;
    };
    const auto iface = [](UINT i) { return [i](DeviceInitTest& t) { t.args_.Interface = i; }; };
    const Case cases[] = {
        {"11.0 given as 0xB000B", iface(0xB000B), 0xB000A, 150, 672, false},
        {"0xB0021 speaks 10.0", iface(0xB0021), 0xA0001, 101, 1496, false},  // 101-167 pruned to null
        {"10.1 given as 0xA0004", iface(0xA0004), 0xA0002, 103, 672, false},
        {"WDDM 2.3", iface(0xB0023), 0xB0023, 174, 1496, false},
        {"the vendor's index",
         [](DeviceInitTest& t) { t.adapter_.QopServices.Slots[44] = &ExtensionIndex::Answer; }, 0xB0023, 174, 1496,
         true},
        {"the vendor has no index",
         [](DeviceInitTest& t) {
             t.adapter_.QopServices.Slots[44] = &ExtensionIndex::Answer;
             ExtensionIndex::index = 0xFFFFFFFFu;
         },
         0xB0023, 174, 1496, false},
        {"the vendor's service fails",
         [](DeviceInitTest& t) {
             t.adapter_.QopServices.Slots[44] = &ExtensionIndex::Answer;
             ExtensionIndex::result = kQopNotSupported;
         },
         0xB0023, 174, 1496, false},
        {"GPU 0 foreign and alone returns first",
         [](DeviceInitTest& t) {
             t.adapter_.QopServices.Slots[44] = &ExtensionIndex::Answer;
             t.adapter_.Config.Flags = kMgpuConfigGpu0Foreign;
             t.adapter_.GpuMask = 0x1;
         },
         0xB0023, 174, 1496, false},
        {"kernel driver 0x2200: no present data",
         [](DeviceInitTest& t) {
             t.adapter_.Info.Flags = kInfoFlagInterfaceVersion;
             t.adapter_.Info.KmdInterfaceVersion = 0x2200;
         },
         0xB0023, 174, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MgpuDevice10* d = CreateCase(c.setup);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->DdiInterface, c.ddi);
        // Every entry inside the gates is the set's (or pruned to null), none past them.
        for (UINT k = 0; k < kDeviceFuncEntries; ++k) {
            if (k < c.members) {
                EXPECT_NE(rt_.device[k], &RuntimeTables::sentinel) << k;
            } else if (rt_.device[k] != &RuntimeTables::sentinel) {
                EXPECT_EQ(rt_.device[k], nullptr) << k;
            }
        }
        EXPECT_EQ(d->EpMtPresentDataSize, c.presentData);
        ASSERT_EQ(d->ExtensionTls != nullptr, c.extensionTls);
        if (d->ExtensionTls) {
            EXPECT_EQ(d->ExtensionTls->Index, 7u);
            EXPECT_EQ(d->ExtensionTls->Owned, 0u);  // borrowed: never freed with TlsFree
        }
        EXPECT_EQ(d->ShadowStateEnabled[0], (adapter_.Config.Flags & kMgpuConfigGpu0Foreign) ? 1u : 0u);
        EndCase();
    }
}

// A set that nobody registered ends the creation cleanly: E_FAIL, the vendor devices destroyed
// again, the missing set named.
TEST_F(DeviceInitTest, AnUnregisteredSetFailsTheCreationNamingIt) {
    TestSets::Unregister();
    tdnwin32::ClearDebugOutput();
    EXPECT_EQ(Create(E_FAIL), nullptr);
    EXPECT_EQ(Recorder::destroyed.size(), 2u);
    bool named = false;
    for (const std::string& line : tdnwin32::DebugOutput()) {
        named = named || line == "zuvtdn64: the EpMtDdi10 entry set is not registered\n";
    }
    EXPECT_TRUE(named);
}

// The kernel driver hears of the device's workers (open at creation, close at destruction,
// only with settings word 183 at 1 and a worker) and of the application's state on a
// switchable topology.
TEST_F(DeviceInitTest, TheKernelDriverReceivesTheNotificationsAndTheApplicationState) {
    struct Case {
        const char* name;
        std::function<void(DeviceInitTest&)> setup;
        bool notified, appState;
    };
    const Case cases[] = {
        {"an EpMt worker", [](DeviceInitTest&) {}, true, false},
        {"word 183 at 0", [](DeviceInitTest& t) { t.SetWord(MgpuSettings::ThreadingEscapeEnable, 0); }, false, false},
        {"no worker", [](DeviceInitTest& t) { t.args_.Flags |= 1u; }, false, false},
        {"GpuMt workers only",
         [](DeviceInitTest& t) {
             t.SetWord(MgpuSettings::EpMtEnable, 0);
             t.args_.Interface = 0xA0002;
             t.SetWord(MgpuSettings::GpuMtWorkerCount, 2);
         },
         true, false},
        {"DynamicOb", [](DeviceInitTest& t) { t.adapter_.Config.TopologyMode = kTopologyModeDynamicOb; }, true, true},
        {"DynamicObTd", [](DeviceInitTest& t) { t.adapter_.Config.TopologyMode = kTopologyModeDynamicObTd; }, true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(CreateCase(c.setup), nullptr);
        const auto open = EscapesOf(kEscapeThreadingOpen);
        ASSERT_EQ(open.size(), c.notified ? 1u : 0u);
        if (c.notified) {
            const std::vector<uint8_t>& p = open[0].packet;
            ASSERT_EQ(p.size(), 340u);
            const std::pair<size_t, UINT> words[] = {{0, 2}, {1, 0x10002}, {3, 0}, {18, 264}, {19, 128},
                                                     {20, 0x10000}, {21, kEscapeThreadingOpen}, {51, 1}, {52, 5}};
            std::vector<uint8_t> expected(340, 0);
            for (const auto& [w, v] : words) std::memcpy(expected.data() + 4 * w, &v, 4);
            std::memcpy(expected.data() + 148, p.data() + 148, 4);  // the driver's status word
            EXPECT_EQ(p, expected);
        }
        const auto state = EscapesOf(simkmd::kEscapeGpuState, kSubCodeAppState);
        ASSERT_EQ(state.size(), c.appState ? 1u : 0u);
        if (c.appState) {
            const std::vector<uint8_t>& p = state[0].packet;
            ASSERT_EQ(p.size(), 460u);
            EXPECT_EQ(Get32(p, 72), 460u);
            EXPECT_EQ(Get32(p, 204), 212u);
            EXPECT_EQ(Get32(p, 208), 16u);
            EXPECT_EQ(Get32(p, 224), 196u);               // the body
            EXPECT_EQ(Get32(p, 224 + 180), 0x10u);        // kind 0, not application 20
            EXPECT_EQ(Get32(p, 224 + 184), adapter_.GpuMask);
            EXPECT_EQ(Get32(p, 224 + 196), 36u);
            EXPECT_EQ(Get32(p, 224 + 200), 36u);
        }
        Destroy();
        const auto close = EscapesOf(kEscapeThreadingClose);
        ASSERT_EQ(close.size(), c.notified ? 1u : 0u);
        if (c.notified) {
            std::vector<uint8_t> expected = open[0].packet;
            const UINT code = kEscapeThreadingClose;
            std::memcpy(expected.data() + 84, &code, 4);
            EXPECT_EQ(close[0].packet, expected);
        }
        EndCase();
    }
}

// The monitor of an adapter with application migration: its thread and events while the
// device lives, the kind-1 escape with its wake events, the locked set, and nothing left once
// the device is gone. Without events or thread the application stays on GPU 0 (reason 14).
TEST_F(DeviceInitTest, TheGpuMonitorStartsWithTheDeviceAndStopsWithIt) {
    adapter_.AppMigrationActive = 1;
    const unsigned threadsBefore = tdnwin32::LiveThreads();
    MgpuDevice10* d = Create();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->HasGpuMonitor());
    EXPECT_EQ(Installed(d), "EpMtLockedDdi10");
    const auto state = EscapesOf(simkmd::kEscapeGpuState, kSubCodeAppState);
    ASSERT_EQ(state.size(), 1u);
    const std::vector<uint8_t>& p = state[0].packet;
    ASSERT_EQ(p.size(), 584u);
    EXPECT_EQ(Get32(p, 204), 336u);
    EXPECT_EQ(Get32(p, 224), 320u);
    EXPECT_EQ(Get64(p, 232), UINT64(UINT_PTR(d->GpuMonitorEvents[kMonitorMoveToGpu0Event])));
    EXPECT_EQ(Get64(p, 240), UINT64(UINT_PTR(d->GpuMonitorEvents[kMonitorMoveToGpu1Event])));
    EXPECT_EQ(Get32(p, 248), 196u);
    EXPECT_EQ(Get32(p, 248 + 180), 0x30u);  // kind 1
    for (HANDLE e : d->GpuMonitorEvents) EXPECT_NE(e, nullptr);
    EXPECT_GT(tdnwin32::LiveThreads(), threadsBefore);
    d->BeginTeardown();
    EXPECT_FALSE(d->HasGpuMonitor());
    for (HANDLE e : d->GpuMonitorEvents) EXPECT_EQ(e, nullptr);
    Destroy();
    EXPECT_EQ(tdnwin32::LiveThreads(), threadsBefore);

    for (const bool failEvent : {true, false}) {
        SCOPED_TRACE(failEvent ? "no event" : "no thread");
        d = CreateCase([failEvent](DeviceInitTest& t) {
            t.adapter_.AppMigrationActive = 1;
            t.adapter_.PrimaryGpu = 1;
            if (failEvent) {
                tdnwin32::FailPoint("win32:CreateEvent", 2, 1);
            } else {
                tdnwin32::FailThreadStart(0, 1);
            }
        });
        ASSERT_NE(d, nullptr);
        tdnwin32::ClearFailures();
        EXPECT_FALSE(d->HasGpuMonitor());
        EXPECT_EQ(adapter_.PrimaryGpu, 0u);
        EXPECT_EQ(adapter_.PassthroughReason, UINT(ReasonAppMigrationInitFail));
        EXPECT_EQ(d->ActiveGpuMask, 1u);
        EXPECT_EQ(d->PendingGpuMask, 0u);
        EndCase();
    }
}

// A monitor thread that does not end within the teardown's wait keeps its record and events
// until it ends, and frees them itself (ASan: no use after free, no leak).
struct SlowMonitor {
    static inline HANDLE gate = nullptr;
    static inline std::atomic<bool> eventsOpen{false}, ended{false};
    static void Loop(GpuMonitorThread* monitor) {
        GpuMonitorAwaitExit(monitor);
        WaitForSingleObject(gate, INFINITE);
        eventsOpen = WaitForSingleObject(monitor->Events[kMonitorExitEvent], 0) != WAIT_FAILED &&
                     WaitForSingleObject(monitor->Events[kMonitorMoveToGpu0Event], 0) != WAIT_FAILED;
        ended = true;
    }
};

TEST_F(DeviceInitTest, AMonitorThreadThatRunsOnKeepsItsEventsUntilItEnds) {
    SlowMonitor::gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const GpuMonitorLoopFn previous = SetGpuMonitorLoop(&SlowMonitor::Loop);
    adapter_.AppMigrationActive = 1;
    const unsigned threadsBefore = tdnwin32::LiveThreads();
    MgpuDevice10* d = Create();
    ASSERT_NE(d, nullptr);
    SetGpuMonitorLoop(previous);
    d->BeginTeardown();  // gives up waiting: the thread runs on
    EXPECT_FALSE(d->HasGpuMonitor());
    EXPECT_FALSE(SlowMonitor::ended);
    Destroy();
    SetEvent(SlowMonitor::gate);
    for (int i = 0; i < 500 && tdnwin32::LiveThreads() > threadsBefore; ++i) Sleep(10);
    EXPECT_TRUE(SlowMonitor::ended);
    EXPECT_TRUE(SlowMonitor::eventsOpen);
    EXPECT_EQ(tdnwin32::LiveThreads(), threadsBefore);
    CloseHandle(SlowMonitor::gate);
}

}  // namespace
}  // namespace tdn
