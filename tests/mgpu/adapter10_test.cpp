// The Direct3D 10/11 multi-GPU adapter over the simulated machine: the open and its refusals,
// the adapter functions (device size, capabilities merged by type, supported versions, close),
// the vendor thread-local slot, the adapter-information fix-ups and the capability exchange with
// the vendor drivers.
#include "mgpu_fixture.h"

#include "adapter/mgpu_adapter10.h"
#include "adapter/probe.h"
#include "base/tls_slot.h"
#include "simkmd/simkmd.h"

#include <cstring>
#include <vector>

namespace mgpu_test {
namespace {

// Opens the adapter the way the runtime does and checks what it answers through its function
// table, against fake vendor drivers that count and record their calls. The host executable, the
// topology and the settings words decide the mode, so a test puts them in place before Open;
// afterwards it calls through funcs_ with args_.hAdapter or works on adapter_ directly. The fake
// drivers in vendor_ outlive a single open, which is why tests clear its counters or rebuild the
// fixture between cases. Close ends a case, and several tests then check that modules, heap blocks
// or thread-local slots were given back.
constexpr char16_t kAfrHost[] = u"C:\\Games\\AFR-FriendlyD3D.exe";

class Adapter10Test : public MachineTest {};

// Runs the open in both entry forms and checks the mode, the GPU mask and the table handed back,
// then closes through that table.
TEST_F(Adapter10Test, OpensTheGroupAndAnswersWithItsOwnAdapterFunctions) {
    struct Case {
        bool secondForm;
        // Whether the table also carries pfnGetCaps and pfnGetSupportedVersions beside the three
        // functions both forms fill in.
        bool tableHasFive;
    };
    for (Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.secondForm);
        tdnwin32::SetHostExecutable(kAfrHost);
        // Only this counter is cleared for the next round; the close counters keep adding up.
        vendor_.opens = 0;
        ASSERT_EQ(Open(c.secondForm, c.secondForm ? D3D11_0_DDI_INTERFACE_VERSION : D3D10_DDI_INTERFACE_VERSION), S_OK);
        EXPECT_EQ(args_.hAdapter.pDrvPrivate, adapter_);
        // One open is counted for the whole group, and its mask 0x3 names both GPUs.
        EXPECT_EQ(vendor_.opens, 1u);
        EXPECT_EQ(vendor_.openedMask, 0x3u);
        EXPECT_EQ(adapter_->Mode, tdn::kModeAfr);
        EXPECT_EQ(adapter_->GpuMask, 0x3u);
        EXPECT_EQ(adapter_->GpuSlotCount, 2u);
        EXPECT_NE(funcs_.pfnCalcPrivateDeviceSize, nullptr);
        EXPECT_NE(funcs_.pfnCreateDevice, nullptr);
        EXPECT_NE(funcs_.pfnCloseAdapter, nullptr);
        // Compares "is set" with "should be set", so the first form also has to leave these two
        // entries null.
        EXPECT_EQ(funcs_.pfnGetCaps != nullptr, c.tableHasFive);
        EXPECT_EQ(funcs_.pfnGetSupportedVersions != nullptr, c.tableHasFive);
        // The cross-GPU services get a driver record: the vendor module for every GPU.
        tdn::VendorDriverSet* drivers = adapter_->GetQopDriverSet();
        ASSERT_NE(drivers, nullptr);
        for (UINT g = 0; g < 2; ++g) {
            EXPECT_EQ(drivers->Gpus[g].Module, adapter_->VendorModule);
            EXPECT_EQ(drivers->Gpus[g].ChipFamily, adapter_->Info.Gpus[g].ChipFamily);
        }
        EXPECT_NE(adapter_->VendorModule, nullptr);

        // CloseAdapter closes every vendor adapter and releases the adapter.
        EXPECT_EQ(funcs_.pfnCloseAdapter(args_.hAdapter), S_OK);
        // CloseAdapter has released the object, so the fixture's pointer is dropped before
        // anything can use it again.
        adapter_ = nullptr;
        // The second form runs first: one close per GPU after it, and two in total after the first
        // form.
        EXPECT_EQ(vendor_.gpus[0].closes, c.secondForm ? 1u : 2u);
        EXPECT_EQ(vendor_.gpus[1].closes, c.secondForm ? 1u : 2u);
    }
}

// Each case sets a host, a GPU count and a vendor result, then checks whether the open succeeds,
// whether the vendor was reached, and that its module is unloaded afterwards.
TEST_F(Adapter10Test, RefusalsLeaveNothingOpen) {
    struct Case {
        const char* name;
        std::u16string host;
        size_t gpus;
        HRESULT vendorOpen;
        // The host, profile and GPU-count refusals come before the vendor driver is opened; only a
        // failure of the vendor itself, or a successful open, gets that far.
        bool vendorAsked;
    };
    const Case cases[] = {
        // Only the file name counts, and case is ignored.
        {"d2d host", u"C:\\Tools\\d2dperf.exe", 2, S_OK, false},
        {"d2d directory", u"C:\\D2DPerf.exe\\AFR-FriendlyD3D.exe", 2, S_OK, true},
        {"no profile", u"C:\\Program Files\\App\\app.exe", 2, S_OK, false},
        {"one gpu", kAfrHost, 1, S_OK, false},
        {"five gpus", kAfrHost, 5, S_OK, false},
        {"vendor open fails", kAfrHost, 2, E_FAIL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tdnwin32::SetHostExecutable(c.host);
        Topology t;
        t.gpus.resize(c.gpus);
        if (c.gpus == 1) t.kind = 1;
        InstallTopology(t);
        vendor_.openResult = c.vendorOpen;
        vendor_.opens = 0;
        HRESULT hr = Open();
        // The one case that must open: the d2d name is only a directory here, and the file name is
        // an ordinary AFR host.
        if (std::string(c.name) == "d2d directory") {
            EXPECT_EQ(hr, S_OK);
        } else {
            EXPECT_NE(hr, S_OK);
        }
        EXPECT_EQ(vendor_.opens != 0, c.vendorAsked);
        Close();
        // Holds after success and refusal alike: each path has to give back the reference it took
        // on the vendor module.
        EXPECT_EQ(tdnwin32::ModuleRefCount("zuvuxp64.dll"), 0u);
    }
}

// With GPU 1 scoring 0, the first entry form at Direct3D 10.1 gives up the group and opens the
// pass-through adapter, while the second form keeps the group.
TEST_F(Adapter10Test, FirstFormDirect3D101OnAWeakGroupFallsBackToThePassThroughAdapter) {
    tdnwin32::SetHostExecutable(kAfrHost);
    vendor_.gpus[1].capsWords[2][0] = 0;  // GPU 1 scores 0
    struct Case {
        bool secondForm;
        bool passedThrough;
    };
    for (Case c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.secondForm);
        vendor_.passthroughOpens = 0;
        // Cleared for each round, so the counts below belong to that round's open and close.
        vendor_.gpus[0].closes = vendor_.gpus[1].closes = 0;
        D3D10DDIARG_OPENADAPTER args = {};
        D3D10_2DDI_ADAPTERFUNCS funcs = {};
        D3DDDI_ADAPTERCALLBACKS callbacks = {RuntimeQueryAdapterInfo, RuntimeMultisampleList, nullptr};
        args.hRTAdapter.handle = &runtimeTag_;
        args.Interface = D3D10_1_DDI_INTERFACE_VERSION;
        args.Version = 1;
        args.pAdapterCallbacks = &callbacks;
        // Both forms can use this buffer: the table pointers share a union, and the larger table
        // begins with the three functions of the smaller one.
        args.pAdapterFuncs_2 = &funcs;
        ASSERT_EQ(c.secondForm ? OpenAdapter10_2(&args) : OpenAdapter10(&args), S_OK);
        EXPECT_EQ(vendor_.passthroughOpens, c.passedThrough ? 1u : 0u);
        // The refused group's vendor adapters were closed before the pass-through opened.
        EXPECT_EQ(vendor_.gpus[0].closes, c.passedThrough ? 1u : 0u);
        EXPECT_EQ(funcs.pfnCloseAdapter(args.hAdapter), S_OK);
        // One close in total either way. The pass-through round closed the group's GPU during the
        // open and must not close it again here; the other round closes it only now.
        EXPECT_EQ(vendor_.gpus[0].closes, 1u);
    }
}

TEST_F(Adapter10Test, InitRefusesFiveGpusBeforeMakingAnything) {
    void* memory = tdn::PrivateHeapAlloc(tdn::kMgpuAdapter10Size);
    ASSERT_NE(memory, nullptr);
    // Built with placement new in a private-heap block of kMgpuAdapter10Size bytes, so a plain
    // delete must not be used on it.
    adapter_ = new (memory) tdn::MgpuAdapter10();
    tdn::AdapterInfo info = {};
    tdn::KmdTopology topology = {};
    // 1 means failure. The count is refused first, which is why Settings and Kmt, checked below,
    // are still null.
    EXPECT_EQ(adapter_->Init(5, nullptr, nullptr, nullptr, &info, &topology, nullptr), 1u);
    // The count stays at 4 and does not take the refused 5, so loops over GpuCount keep within
    // four GPUs.
    EXPECT_EQ(adapter_->GpuCount, 4u);
    EXPECT_EQ(adapter_->Settings, nullptr);
    EXPECT_EQ(adapter_->Kmt, nullptr);
}

TEST_F(Adapter10Test, CalcPrivateDeviceSizeIsAtLeastTheMultiGpuDevice) {
    tdnwin32::SetHostExecutable(kAfrHost);
    for (SIZE_T vendorSize : {SIZE_T(4096), SIZE_T(70000)}) {
        vendor_.gpus[0].deviceSize = vendor_.gpus[1].deviceSize = vendorSize;
        ASSERT_EQ(Open(), S_OK);
        D3D10DDIARG_CALCPRIVATEDEVICESIZE size = {D3D11_0_DDI_INTERFACE_VERSION, 9, 0};
        // The larger of the two sizes: a vendor size of 4096 gives 61184, and 70000 gives 70000.
        // The runtime allocates this much for a device, so it has to suffice for either use.
        EXPECT_EQ(funcs_.pfnCalcPrivateDeviceSize(args_.hAdapter, &size), vendorSize > 61184 ? vendorSize : 61184);
        Close();
    }
}

// CreateGpuDevice points the arguments at memory of its own for the vendor's device and puts the
// caller's pointer back afterwards, on success and on failure.
TEST_F(Adapter10Test, CreateGpuDeviceGivesTheVendorItsOwnMemoryAndRestoresTheArguments) {
    tdnwin32::SetHostExecutable(kAfrHost);
    ASSERT_EQ(Open(), S_OK);
    D3D10DDIARG_CREATEDEVICE create = {};
    // Only its address matters, as a mark to recognise the runtime's own pointer by.
    int runtimeMemory = 0;
    create.hDrvDevice.pDrvPrivate = &runtimeMemory;
    create.Interface = D3D11_0_DDI_INTERFACE_VERSION;
    void* device = nullptr;
    EXPECT_EQ(adapter_->CreateGpuDevice(1, &create, &device), 0u);
    EXPECT_EQ(create.hDrvDevice.pDrvPrivate, &runtimeMemory);
    ASSERT_NE(device, nullptr);
    // Looks at the last byte of the vendor's device, which shows that the block is as long as the
    // size the vendor asked for.
    EXPECT_EQ(static_cast<BYTE*>(device)[vendor_.gpus[1].deviceSize - 1], 0x5A);
    // After success the memory belongs to the caller and has to go back through FreeAligned.
    tdn::FreeAligned(device);

    vendor_.gpus[1].createResult = E_OUTOFMEMORY;
    device = nullptr;
    // When the vendor fails, the result is 1 and no device pointer is handed out.
    EXPECT_EQ(adapter_->CreateGpuDevice(1, &create, &device), 1u);
    EXPECT_EQ(device, nullptr);
    // Index 4 is past the last possible GPU and is refused with the same result.
    EXPECT_EQ(adapter_->CreateGpuDevice(4, &create, &device), 1u);
    EXPECT_EQ(create.hDrvDevice.pDrvPrivate, &runtimeMemory);
}

TEST_F(Adapter10Test, CloseGpuAdapterReportsAFailedVendorClose) {
    tdnwin32::SetHostExecutable(kAfrHost);
    ASSERT_EQ(Open(), S_OK);
    vendor_.gpus[1].closeResult = E_FAIL;
    // 0 is success. A vendor close that fails gives 1, and so does an index with no GPU behind it.
    EXPECT_EQ(adapter_->CloseGpuAdapter(0), 0u);
    EXPECT_EQ(adapter_->CloseGpuAdapter(1), 1u);
    EXPECT_EQ(adapter_->CloseGpuAdapter(7), 1u);
}

// One merge of two GPUs' answers to a capability type: what each GPU says, how much room the
// caller has, and what the caller's first two words must hold afterwards.
struct CapsCase {
    const char* name;
    UINT type;
    UINT gpu0[2];
    UINT gpu1[2];
    // Room in bytes; 0 also passes a null data pointer.
    UINT dataSize;
    std::vector<std::pair<UINT, UINT>> words;  // settings overrides
    // The sentinel here means the word must not have been written.
    UINT expect[2];
};

TEST_F(Adapter10Test, GetCapsMergesByTypeWithinTheCallersData) {
    const UINT sentinel = 0xCCCCCCCCu;
    // "min" compares signed: 0xFFFFFFFD is -3 and so beats 5. "and" keeps the common bits: 0xF0F0
    // & 0x3C3C = 0x3030. The "non-zero" types answer 1 or 0 for each word: 1 with 3 gives 1, while
    // 2 with 0 gives 0. With 4 bytes of room the second word is dropped, not written past the end.
    const CapsCase cases[] = {
        {"min", 143, {5, 0}, {0xFFFFFFFDu, 0}, 4, {}, {0xFFFFFFFDu, sentinel}},
        {"and", 129, {0xF0F0, 0}, {0x3C3C, 0}, 4, {}, {0x3030, sentinel}},
        {"and 137", 137, {0xFF, 0}, {0x0F, 0}, 4, {}, {0x0F, sentinel}},
        {"pipeline word 30", 130, {0x100, 0}, {0x100, 0}, 4, {{30, 1}}, {3, sentinel}},
        {"pipeline as the GPU says", 130, {0x104, 0}, {0x100, 0}, 4, {{30, 0xFFFFFFFFu}}, {0x104, sentinel}},
        {"pipeline at the defaults", 130, {0x104, 0}, {0x100, 0}, 4, {}, {0x104, sentinel}},
        {"both non-zero", 131, {1, 2}, {3, 0}, 8, {}, {1, 0}},
        {"both non-zero, one word of room", 131, {1, 2}, {3, 0}, 4, {}, {1, sentinel}},
        {"all non-zero", 132, {7, 0}, {0, 0}, 4, {}, {0, sentinel}},
        {"and two words", 134, {0xF, 0xF0}, {0x3, 0x30}, 8, {}, {0x3, 0x30}},
        {"and with gpu 0", 136, {0x6, 0}, {0x3, 0}, 4, {}, {0x2, sentinel}},
        {"threading off", 128, {1, 0}, {1, 0}, 4, {}, {0, sentinel}},
        {"threading on", 128, {1, 0}, {1, 0}, 4, {{173, 1}, {54, 1}}, {5, sentinel}},
        {"threading one gpu without", 128, {1, 0}, {0, 0}, 4, {{173, 1}}, {0, sentinel}},
        {"unmerged type", 150, {9, 0}, {8, 0}, 4, {}, {9, sentinel}},
        {"no data", 143, {5, 0}, {1, 0}, 0, {}, {sentinel, sentinel}},
    };
    tdnwin32::SetHostExecutable(kAfrHost);
    for (const CapsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the machine and running SetUp again keeps one case's settings words from
        // reaching the next. The host name is set after that.
        tdnwin32::ResetMachine();
        SetUp();
        tdnwin32::SetHostExecutable(kAfrHost);
        // Overrides go in before Open, so that the adapter is opened with them.
        for (auto [word, value] : c.words) SetWordOverride(word, value);
        ASSERT_EQ(Open(), S_OK);
        for (int i = 0; i < 2; ++i) {
            // Set after the open, so a case's type 130 answers do not take part in ranking the
            // GPUs, which happens during the open.
            vendor_.gpus[0].capsWords[c.type - kFakeCapsFirst][i] = c.gpu0[i];
            vendor_.gpus[1].capsWords[c.type - kFakeCapsFirst][i] = c.gpu1[i];
        }
        // No case has more than 8 bytes of room, so the third word is a guard that must keep the
        // sentinel.
        UINT data[3] = {sentinel, sentinel, sentinel};
        D3D10_2DDIARG_GETCAPS caps = {c.type, nullptr, c.dataSize ? data : nullptr, c.dataSize};
        // A call without data still succeeds; it just writes nothing.
        EXPECT_EQ(funcs_.pfnGetCaps(args_.hAdapter, &caps), S_OK);
        if (c.dataSize) {
            EXPECT_EQ(data[0], c.expect[0]);
            EXPECT_EQ(data[1], c.expect[1]);
        }
        EXPECT_EQ(data[2], sentinel);
        // Type 128 also leaves its result in the adapter: ThreadingCaps takes the merged bit,
        // GpuThreadingBits each GPU's own. With "threading off" the merged bit is 0 although both
        // GPUs reported 1.
        if (c.type == 128) {
            EXPECT_EQ(adapter_->ThreadingCaps & 1u, c.expect[0] & 1u);
            EXPECT_EQ(adapter_->GpuThreadingBits[0], c.gpu0[0] & 1u);
            EXPECT_EQ(adapter_->GpuThreadingBits[1], c.gpu1[0] & 1u);
        }
        Close();
        // The live block count is back at the fixture's starting value, so open, query and close
        // leave nothing behind on the private heap.
        EXPECT_EQ(tdnwin32::HeapBlocksLive(tdn::PrivateHeap), heapBlocks_);
    }
}

// Whose answer GetCaps gives: the GPU of a single-GPU mode; in the other modes the weakest GPU
// on Windows 8 and later, the best before; the weakest over the GPU slots while the application
// may migrate; GPU 0 for a few types.
TEST_F(Adapter10Test, GetCapsAnswersWithTheSourceGpuOfTheMode) {
    constexpr char16_t kUnprofiled[] = u"C:\\Program Files\\App\\app.exe";
    constexpr UINT kFull = 1u << 8, kLow = 1u << 3;  // 3D pipeline answers scoring 8 and 3
    struct Case {
        const char* name;
        INT kind;
        UINT linkKind;
        std::vector<std::pair<UINT, UINT>> words;
        const char16_t* host;
        bool windows7;
        // Also decides whether the topology carries the migration flag. In these cases 12 makes
        // the application migratable and 4 does not.
        UINT availability;  // the kernel driver's GPU-availability answer (0: none)
        UINT pipeline[2];   // each GPU's 3D pipeline answer, which ranks the GPUs at open
        UINT type;
        UINT answers[2];    // each GPU's answer to the type (type 130: the pipeline answers)
        UINT expect;
    };
    // The two GPUs answer differently, so the result shows whose answer was used. Type 145 with
    // answers 5 and 9 gives 5 in AFR (GPU 0) and 9 when the application runs on GPU 1. Type 129
    // gives 0xF0F0 & 0x3C3C = 0x3030 while migrating, but GPU 1's plain 0x3C3C when not. Type 136
    // without migration gives 0x6 & 0x3 = 0x2.
    const Case cases[] = {
        {"afr, windows 10: weakest gpu 1", 2, 1, {}, kAfrHost, false, 0, {kFull, kLow}, 130, {}, kLow},
        {"afr, windows 10: weakest gpu 0", 2, 1, {}, kAfrHost, false, 0, {kLow, kFull}, 130, {}, kLow},
        {"afr, windows 7: best gpu 0", 2, 1, {}, kAfrHost, true, 0, {kFull, kLow}, 130, {}, kFull},
        {"afr, windows 7: best gpu 1", 2, 1, {}, kAfrHost, true, 0, {kLow, kFull}, 130, {}, kFull},
        {"one gpu: gpu 1 whatever the ranks", 2, 1, {{12, 3}, {13, 1}}, kUnprofiled, false, 0, {kFull, kLow}, 130, {},
         kLow},
        {"145 in afr: gpu 0", 2, 1, {}, kAfrHost, false, 0, {kFull, kLow}, 145, {5, 9}, 5},
        {"145 on one gpu: that gpu", 2, 1, {{12, 3}, {13, 1}}, kUnprofiled, false, 0, {kLow, kFull}, 145, {5, 9}, 9},
        {"156 in symmetric afr: weakest", 2, 1, {}, kAfrHost, false, 0, {kFull, kLow}, 156, {5, 9}, 9},
        {"156 in asymmetric afr: gpu 0", 2, 4, {}, kAfrHost, false, 0, {kFull, kLow}, 156, {5, 9}, 5},
        {"157 in asymmetric afr: gpu 0", 2, 4, {}, kAfrHost, false, 0, {kFull, kLow}, 157, {5, 9}, 5},
        {"unmerged in asymmetric afr: weakest", 2, 4, {}, kAfrHost, false, 0, {kFull, kLow}, 150, {5, 9}, 9},
        // The application on GPU 1 of a configuration that may move it to GPU 0.
        {"migrating: weakest gpu 0", 3, 1, {{207, 2}}, kUnprofiled, false, 12, {kLow, kFull}, 130, {}, kLow},
        {"migrating: and over both slots", 3, 1, {{207, 2}}, kUnprofiled, false, 12, {kFull, kLow}, 129,
         {0xF0F0, 0x3C3C}, 0x3030},
        {"not migrating: and over gpu 1 only", 3, 1, {{207, 2}}, kUnprofiled, false, 4, {kFull, kLow}, 129,
         {0xF0F0, 0x3C3C}, 0x3C3C},
        {"migrating: 136 answers 0", 3, 1, {{207, 2}}, kUnprofiled, false, 12, {kLow, kFull}, 136, {0x6, 0x3}, 0},
        {"not migrating: 136 ands gpu 1 with gpu 0", 3, 1, {{207, 2}}, kUnprofiled, false, 4, {kLow, kFull}, 136,
         {0x6, 0x3}, 0x2},
        {"migrating: 156 from gpu 0", 3, 1, {{207, 2}}, kUnprofiled, false, 12, {kFull, kLow}, 156, {5, 9}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fixture of its own, since the topology, the Windows version and the
        // overrides all influence the open.
        TearDown();
        SetUp();
        Topology t;
        t.kind = c.kind;
        t.linkKind = c.linkKind;
        if (c.availability) t.flags = kKmdMigration;
        InstallTopology(t);
        if (c.availability) simkmd::SetGpuAvailability(c.availability);
        if (c.windows7) tdnwin32::SetWindowsVersion(6, 1);
        tdnwin32::SetHostExecutable(c.host);
        for (auto [word, value] : c.words) SetWordOverride(word, value);
        for (int g = 0; g < 2; ++g) {
            // These have to be in place before Open, which ranks the GPUs by them.
            vendor_.gpus[g].capsWords[130 - kFakeCapsFirst][0] = c.pipeline[g];
            // For type 130 the pipeline answers are the answers; writing the empty `answers` over
            // them would spoil the ranking.
            if (c.type != 130) vendor_.gpus[g].capsWords[c.type - kFakeCapsFirst][0] = c.answers[g];
        }
        ASSERT_EQ(Open(), S_OK);
        // Checks the case's premise first: if migration is not in the intended state, the answer
        // below says nothing.
        ASSERT_EQ(adapter_->AppMigrationActive, c.availability == 12 ? 1u : 0u);
        // Taken after the open, which asks for capabilities itself, so the difference counts just
        // the GetCaps call below.
        const unsigned calls[2] = {vendor_.gpus[0].capsCalls, vendor_.gpus[1].capsCalls};
        UINT data = 0xCCCCCCCCu;
        D3D10_2DDIARG_GETCAPS caps = {c.type, nullptr, &data, sizeof data};
        EXPECT_EQ(funcs_.pfnGetCaps(args_.hAdapter, &caps), S_OK);
        EXPECT_EQ(data, c.expect);
        // Every GPU was asked once, for that type.
        for (int g = 0; g < 2; ++g) {
            EXPECT_EQ(vendor_.gpus[g].capsCalls, calls[g] + 1) << "GPU " << g;
            EXPECT_EQ(vendor_.gpus[g].lastCapsType, c.type) << "GPU " << g;
        }
    }
}

TEST_F(Adapter10Test, GetCapsReturnsTheFirstVendorFailure) {
    tdnwin32::SetHostExecutable(kAfrHost);
    ASSERT_EQ(Open(), S_OK);
    // GPU 0 still succeeds. One failing GPU is enough to make the call fail, and the caller's data
    // keeps its 0x77.
    vendor_.gpus[1].capsResult = E_OUTOFMEMORY;
    UINT data = 0x77;
    D3D10_2DDIARG_GETCAPS caps = {143, nullptr, &data, 4};
    EXPECT_EQ(funcs_.pfnGetCaps(args_.hAdapter, &caps), E_OUTOFMEMORY);
    EXPECT_EQ(data, 0x77u);
}

// Plays the two-step protocol: a call without a list returns an entry count, and a second call
// with room fills the list and returns how many entries it wrote.
TEST_F(Adapter10Test, GetSupportedVersionsAnswersTheCountThenWhatEveryGpuSupports) {
    const UINT64 a = 0xA000100000001ull, b = 0xA000200000002ull, c = 0xB000900000003ull, d = 0xB000A00000004ull,
                 x = 0xB000B00000005ull;
    struct Case {
        const char* name;
        UINT linkKind;
        std::u16string host;
        std::vector<std::pair<UINT, UINT>> words;
        std::vector<UINT64> gpu0, gpu1;
        UINT answer1;  // GPU 1 answers this count for its list (0: the truth)
        // The capacity passed to the second call, which overwrites it with the number written.
        UINT asked;
        HRESULT hr;
        std::vector<UINT64> expect;
    };
    // In "afr intersection" GPU 0 lists a, b, c, d and GPU 1 lists d, b, x; the answer is b, d, in
    // GPU 0's order. In "hostile count" GPU 1 claims 40 entries but wrote two, and only those two
    // may come back.
    const Case cases[] = {
        // An asymmetric pair in AFR: GPU 0's order, only what GPU 1 has too.
        {"afr intersection", 4, kAfrHost, {}, {a, b, c, d}, {d, b, x}, 0, 4, S_OK, {b, d}},
        {"afr at most asked", 4, kAfrHost, {}, {a, b, c, d}, {d, b, a}, 0, 1, S_OK, {a}},
        {"afr nothing shared", 4, kAfrHost, {}, {a, b}, {c}, 0, 4, E_FAIL, {}},
        // Passthrough on GPU 1: its list, never more entries than were written.
        {"passthrough", 4, kAfrHost, {{12, 3}, {13, 1}}, {a}, {c, d, x}, 0, 2, S_OK, {c, d}},
        {"hostile count", 4, kAfrHost, {{12, 3}, {13, 1}}, {a}, {c, d}, 40, 8, S_OK, {c, d}},
        // A symmetric pair asks GPU 0 alone.
        {"symmetric", 1, kAfrHost, {}, {a, b}, {c}, 0, 4, S_OK, {a, b}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        tdnwin32::ResetMachine();
        SetUp();
        tdnwin32::SetHostExecutable(k.host);
        Topology t;
        t.linkKind = k.linkKind;
        InstallTopology(t);
        for (auto [word, value] : k.words) SetWordOverride(word, value);
        for (size_t i = 0; i < k.gpu0.size(); ++i) vendor_.gpus[0].versions[i] = k.gpu0[i];
        for (size_t i = 0; i < k.gpu1.size(); ++i) vendor_.gpus[1].versions[i] = k.gpu1[i];
        vendor_.gpus[0].versionCount = UINT(k.gpu0.size());
        vendor_.gpus[1].versionCount = UINT(k.gpu1.size());
        vendor_.gpus[1].versionAnswer = k.answer1;
        ASSERT_EQ(Open(), S_OK);

        UINT32 entries = 0;
        ASSERT_EQ(funcs_.pfnGetSupportedVersions(args_.hAdapter, &entries, nullptr), S_OK);
        // The first call gives the larger of the two counts, an upper bound: "afr intersection"
        // answers 4 here and 2 in the second call.
        EXPECT_EQ(entries, k.gpu0.size() > k.gpu1.size() ? k.gpu0.size() : k.gpu1.size());

        // Sixteen zeroed entries exceed the largest capacity asked for, 8, so the entry after the
        // last one written can be read and must still be 0.
        std::vector<UINT64> out(16, 0);
        entries = k.asked;
        ASSERT_EQ(funcs_.pfnGetSupportedVersions(args_.hAdapter, &entries, out.data()), k.hr);
        // After a failure neither the count nor the list is looked at.
        if (k.hr == S_OK) {
            EXPECT_EQ(std::vector<UINT64>(out.begin(), out.begin() + entries), k.expect);
            EXPECT_EQ(out[entries], 0u);
        }
        Close();
    }
}

// The adapter takes over a thread-local index that the vendor's service module already owns. It
// may use the slot but must not free it.
TEST_F(Adapter10Test, VendorSlotIsBorrowedFromTheServiceModule) {
    tdnwin32::SetHostExecutable(kAfrHost);
    // 0xFFFFFFFF is TLS_OUT_OF_INDEXES, the value for "no slot"; the adapter then keeps a null
    // VendorTls.
    for (UINT index : {7u, 0xFFFFFFFFu}) {
        vendor_.tlsIndex = index;
        ASSERT_EQ(Open(), S_OK);
        if (index == 0xFFFFFFFFu) {
            EXPECT_EQ(adapter_->VendorTls, nullptr);
        } else {
            ASSERT_NE(adapter_->VendorTls, nullptr);
            EXPECT_EQ(adapter_->VendorTls->Index, index);
            EXPECT_EQ(adapter_->VendorTls->Owned, 0u);
        }
        // The service module is needed just for fetching the index, and its reference is back at
        // zero while the adapter is still open.
        EXPECT_EQ(tdnwin32::ModuleRefCount("zuvdxx64.dll"), 0u);
        // Counted just before Close, so the comparison after it covers the close alone.
        unsigned freed = tdnwin32::TlsFreeCalls();
        Close();
        EXPECT_EQ(tdnwin32::TlsFreeCalls(), freed);  // a borrowed index is not freed
    }
}

// Three steps: a valid answer is fixed up with GPU 0's fields, a damaged one passes through
// unchanged, and the per-GPU detail form sets the all-GPU flags.
TEST_F(Adapter10Test, VendorQueriesGetGpu0sSharedFieldsWithValidCheckWords) {
    tdnwin32::SetHostExecutable(kAfrHost);
    ASSERT_EQ(Open(), S_OK);
    ASSERT_EQ(adapter_->Mode, tdn::kModeAfr);

    Topology t;
    t.gpus.resize(3);
    // The block is a 2400-byte head followed by records of 608 bytes, one per GPU. Within a
    // record, offset 12 holds the check word, 232 the name and 500 a flags word.
    const std::vector<uint8_t> sealed = [&] {
        std::vector<uint8_t> block = Form608(t);
        BYTE* r0 = block.data() + 2400;
        UINT bit19 = 1u << 19;
        // Only record 0 gets bit 19 and this name, so finding them in another record proves they
        // were copied.
        std::memcpy(r0 + 500, &bit19, 4);
        std::memcpy(r0 + 232, "GPU0-NAME", 10);
        std::memcpy(r0 + 608 + 232, "OTHER", 6);
        // The driver's own check words over what it answers.
        for (int g = 0; g < 2; ++g) {
            BYTE* r = r0 + 608 * g;
            std::memset(r + 12, 0, 4);
            UINT sum = 0;
            tdn::Record608CheckWord(r, &sum);
            std::memcpy(r + 12, &sum, 4);
        }
        return block;
    }();

    // The vendor's query goes through the interposer, which fixes the block.
    std::vector<uint8_t> block = sealed;
    // Record 1, the first one that has to take over GPU 0's fields.
    BYTE* r1 = block.data() + 2400 + 608;
    D3DDDICB_QUERYADAPTERINFO query = {block.data(), UINT(block.size())};
    // The simulated kernel driver now answers form 0 with this block; the interposed callback
    // below forwards the query and then changes the answer in place.
    simkmd::SetAdapterInfoForm(0, block);
    ASSERT_EQ(adapter_->InterposedCallbacks.pfnQueryAdapterInfoCb(adapter_, &query), S_OK);
    for (const BYTE* r : {r1, r1 + 608}) {
        EXPECT_STREQ(reinterpret_cast<const char*>(r + 232), "GPU0-NAME");
        UINT w500;
        std::memcpy(&w500, r + 500, 4);
        EXPECT_TRUE(w500 & (1u << 19));
        UINT expected = 0, stored = 0;
        // Recomputes the sum without touching the record. Changing the name and flags invalidates
        // the old check word, so a fix-up that failed to store a new one would be caught here.
        EXPECT_TRUE(tdn::Record608CheckWord(r, &expected));
        std::memcpy(&stored, r + 12, 4);
        EXPECT_EQ(stored, expected);
    }

    // One record that fails its check word (a bad sum, or a length past the record) leaves the
    // whole answer as the driver gave it, so its reader sees the corruption.
    for (UINT wrong : {12u, 0u}) {
        std::vector<uint8_t> corrupt = sealed;
        BYTE* r2 = corrupt.data() + 2400 + 2 * 608;
        // Offset 12 gets a wrong sum. Offset 0 is the record's length, and 4096 is far beyond its
        // 608 bytes, so summing by it would read past the record.
        UINT value = wrong == 12 ? 0x12345678u : 4096u;
        std::memcpy(r2 + wrong, &value, 4);
        const std::vector<uint8_t> before = corrupt;
        D3DDDICB_QUERYADAPTERINFO corruptQuery = {corrupt.data(), UINT(corrupt.size())};
        simkmd::SetAdapterInfoForm(0, corrupt);
        ASSERT_EQ(adapter_->InterposedCallbacks.pfnQueryAdapterInfoCb(adapter_, &corruptQuery), S_OK);
        // Records 0 and 1 are still valid here and must stay unchanged too: the check covers all
        // records before the first one is modified.
        EXPECT_EQ(corrupt, before) << "wrong word at " << wrong;
    }

    // The per-GPU detail form sets the all-GPU flags only when every GPU has the bits.
    for (bool bothHave : {true, false}) {
        // This form has the same 2400-byte head but 14848 bytes per GPU, with bit 17 of the word
        // at 11776 and bit 2 of the byte at 11788 as the two flags.
        std::vector<uint8_t> detail(2400 + 2 * 14848, 0);
        for (int g = 0; g < 2; ++g) {
            // Leaves GPU 1 without the bits, so both all-GPU flags have to come out as 0 although
            // GPU 0 has them.
            if (!bothHave && g == 1) continue;
            UINT flags = 1u << 17;
            std::memcpy(detail.data() + 2400 + g * 14848 + 11776, &flags, 4);
            detail[2400 + g * 14848 + 11788] = 1u << 2;
        }
        // Calls the fix-up directly, with no query in between, since only the adapter's flags are
        // of interest.
        tdn::FixupAdapterPrivateData(adapter_, detail.data(), UINT(detail.size()));
        EXPECT_EQ(adapter_->AllGpusDetailFlag17, bothHave ? 1 : 0);
        EXPECT_EQ(adapter_->AllGpusDetailFlag2, bothHave ? 1 : 0);
    }
}

// During the open the adapter collects both GPUs' capabilities and requirements, combines them and
// sends each GPU one configuration record, which the fake driver keeps for inspection.
TEST_F(Adapter10Test, GpuCapabilitiesAreCombinedAndSentToEveryGpu) {
    struct Case {
        const char* name;
        std::u16string host;
        bool fillServices;
        UINT expectFlags;  // the flags word each configuration record carries
        UINT expectCapsFlag5;
    };
    // AFR: (OR caps & AND requirements) without bit 9, bit 2 from word 111, bit 3 from word 112,
    // bits 4 and 6 for the values of words 59 and 64.
    const Case cases[] = {
        {"afr", kAfrHost, true, (0x22Fu & 0xF7u & ~0x200u) | 0x4u | 0x8u | 0x10u | 0x40u, 1},
        // Without the vendor's services nothing is exchanged (the module's own forwarders
        // expect a driver set, which this road has not).
        {"no services", kAfrHost, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tdnwin32::ResetMachine();
        SetUp();
        tdnwin32::SetHostExecutable(c.host);
        // Word 111 only switches a flag on; the values of 112, 59 and 64 also travel in the
        // record, as 9, 5 and 3.
        SetWordOverride(111, 1);
        SetWordOverride(112, 9);
        SetWordOverride(59, 5);
        SetWordOverride(64, 3);
        vendor_.fillServices = c.fillServices;
        vendor_.gpus[0].capsFlags = 0x22F;
        vendor_.gpus[1].capsFlags = 0x02B;
        vendor_.gpus[0].requirementFlags = 0xFF;
        vendor_.gpus[1].requirementFlags = 0xF7;
        ASSERT_EQ(Open(), S_OK);
        EXPECT_EQ(adapter_->CapsFlag5, c.expectCapsFlag5);
        for (int g = 0; g < 2; ++g) {
            const FakeGpu10& gpu = vendor_.gpus[g];
            EXPECT_EQ(gpu.configRecords, c.fillServices ? 1u : 0u);
            // Without services no record arrives, so there is nothing to decode.
            if (!c.fillServices) continue;
            UINT index, flags, values[4];
            // The record starts with the GPU index and the flags word; its four values lie at
            // offset 112.
            std::memcpy(&index, gpu.config, 4);
            std::memcpy(&flags, gpu.config + 4, 4);
            std::memcpy(values, gpu.config + 112, 16);
            EXPECT_EQ(index, UINT(g));
            // Both GPUs get the same flags: 0x22F | 0x02B is 0x22F, the requirements leave 0xF7,
            // together 0x27, and the bits added from the settings words make 0x7F.
            EXPECT_EQ(flags, c.expectFlags);
            EXPECT_EQ(values[0], 9u);
            EXPECT_EQ(values[1], 5u);
            EXPECT_EQ(values[2], 3u);
            EXPECT_EQ(values[3], 0u);
        }
        Close();
    }
}

// Needs no machine, as the function works from the version number alone. Versions the table does
// not know, such as 0xA0005, 0xB000C or 0xB0021, give level 0, whereas those from 0xB0027 up, even
// 0xFFFFFFFF, give 13. Numeric order is no guide within the 0xA range: 0xA0009 shares level 2 with
// 0xA0001, while 0xA0002 already has level 3.
TEST(DdiInterfaceLevel, FollowsTheVersionTable) {
    const std::pair<UINT, UINT> cases[] = {
        {0xA0000, 1},  {0xA0001, 2},  {0xA0009, 2},  {0xA0002, 3},  {0xA000A, 3},  {0xA0005, 0},
        {0xB0009, 4},  {0xB000B, 4},  {0xB000C, 0},  {0xB000F, 5},  {0xB0010, 6},  {0xB0020, 7},
        {0xB0021, 0},  {0xB0022, 8},  {0xB0027, 13}, {0xB0028, 13}, {0xFFFFFFFF, 13}, {0, 0},
    };
    for (auto [version, level] : cases) EXPECT_EQ(tdn::GetDdiInterfaceLevel(version), level) << std::hex << version;
}

}  // namespace
}  // namespace mgpu_test
