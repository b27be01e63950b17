// The GPU probe against the simulated kernel driver and a runtime whose registry query reads the
// machine's registry: the parse rules, what the probe copies, the new-generation decision with
// its overrides and host exclusions, and hostile blocks.
#include "adapter/probe.h"

#include "base/heap.h"
#include "adapter/qop_service_table.h"
#include "runtime_stub.h"
#include "../common/status_word_runtime.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using probetest::RuntimeStub;

// Works from the inside out: first the block parser and the filling of the adapter information, on
// blocks built in memory, then whole probes for Direct3D 10 and 9, and last the registry query
// alone. Probe10 carries most of the probe tests: it sets the topology, takes open arguments from
// the runtime stub and returns what the probe wrote. Registry values and the host program must be
// set before it, since the probe reads them as it runs. Probe tests with a table of cases call
// SetUp and TearDown around each case, so that no registry value reaches the next.
tdn::KmdAdapterInfo BlockOf(const simkmd::Topology& t) {
    std::vector<uint8_t> bytes = simkmd::BuildInfoBlock(t);
    tdn::KmdAdapterInfo block;
    std::memcpy(&block, bytes.data(), sizeof block);
    return block;
}

// String 2 names the new-generation driver and string 3 the older one, so the answer shows which
// string was picked.
const std::vector<std::u16string> kNewGenNames = {u"C:\\Drv\\zuvuxp64.dll", u"C:\\Drv\\zuvuxp64.dll",
                                                   u"C:\\Drv\\qelxx64.dll", u"C:\\Drv\\zuvuxp64.dll"};
// No string names the new driver, so a yes with these can only come from the override.
const std::vector<std::u16string> kLegacyNames = {u"C:\\Drv\\zuvuxp64.dll", u"C:\\Drv\\zuvuxp64.dll",
                                                   u"C:\\Drv\\zuvuxp64.dll", u"C:\\Drv\\zuvuxp64.dll"};
// Value names of the overrides, one for each probe. The runtime is asked for them below UMD\TDN\,
// as the test of the two registry questions shows.
const char kOverride10[] = "01507001da112e57d32df9794e550b775034e349";
const char kOverride9[] = "b62bc308385c390e872f835780c52151b19e25b0";

using probetest::RuntimeRoadPair;

// The runtime-road pair with an older interface and no detail flag: the registry is read directly.
simkmd::Topology DirectRoadPair() {
    simkmd::Topology t = simkmd::LinkedTopology(2);
    // Bit 9 marks the interface version as valid; without it the version set next would be taken
    // as 0.
    t.flags |= 1u << 9;
    t.kmdInterfaceVersion = 0x2100;
    // On the direct road the vendor directory comes from the detail form. The runtime road takes
    // it from the registry string instead, so the two directories differ on purpose.
    for (auto& gpu : t.gpus) gpu.vendorDir = "C:\\Vendor\\";
    return t;
}

// Kept on the heap and not moved, because info holds pointers to the qop and services members of
// the same object.
struct ProbeResult {
    HRESULT hr = E_FAIL;
    tdn::AdapterOpenInfo info{};
    char vendorDir[MAX_PATH] = {};
    tdn::QopServiceTable qop{};
    tdn::AdapterServiceTable services{};

    bool NewGen() const { return (info.Flags & tdn::kOpenInfoNewGenDriver) != 0; }
};

class ProbeTest : public ::testing::Test {
protected:
    // Also called by hand between cases. It resets the machine and the kernel driver but not the
    // runtime stub, so tests clear the stub's record of registry questions themselves.
    void SetUp() override {
        tdnwin32::ResetMachine();
        simkmd::Install();
        simkmd::Reset();
        heapBlocks_ = tdnwin32::HeapBlocksLive(tdn::PrivateHeap);
    }
    void TearDown() override { EXPECT_EQ(tdnwin32::HeapBlocksLive(tdn::PrivateHeap), heapBlocks_); }

    std::unique_ptr<ProbeResult> Probe10(const simkmd::Topology& t, bool withQuery2 = true) {
        simkmd::SetTopology(t);
        auto r = std::make_unique<ProbeResult>();
        D3D10_2DDI_ADAPTERFUNCS funcs = {};
        D3D10DDIARG_OPENADAPTER args = rt.OpenArgs(&funcs);
        // Taken away after OpenArgs and before the probe, which then sees a runtime without the
        // registry query.
        if (!withQuery2) rt.callbacks.pfnQueryAdapterInfoCb2 = nullptr;
        r->info.Version = tdn::kAdapterOpenInfoVersion;
        r->info.OpenArgs = &args;
        r->info.QopServices = &r->qop;
        r->info.AdapterServices = &r->services;
        r->hr = tdn::ProbeAdapter10(&r->info, r->vendorDir);
        // The arguments are local to this call while the result lives on, so the pointer is
        // dropped before it dangles.
        r->info.OpenArgs = nullptr;
        // The probe must pass back the runtime's own adapter handle in each callback.
        EXPECT_EQ(rt.wrongHandleCalls, 0u);
        return r;
    }

    RuntimeStub rt;
    SIZE_T heapBlocks_ = 0;
};

// ---------------------------------------------------------------------------------------
// Parsing the block
// ---------------------------------------------------------------------------------------
TEST(ParseKmdAdapterInfo, KindsCountsAndGpuTypes) {
    struct Case {
        const char* what;
        std::function<void(simkmd::Topology&)> set;
        HRESULT hr;
        UINT count;
        UINT skip;
        UINT mode;  // TopologyMode when parsed as a group
    };
    // Kinds 0 and 1 count as one GPU whatever the block reports; kinds 2 to 5 take the reported
    // count, which may be 0 to 4. GPU types are checked only within that count, so a type 3 on the
    // third GPU passes when two are reported. A skip of 1 means that GPU 0 has chip family 0 and
    // the details start at GPU 1.
    const Case cases[] = {
        {"kind below 0", [](simkmd::Topology& t) { t.kind = -1; }, E_FAIL, 0, 0, 0},
        {"kind 1 with six GPUs is one GPU", [](simkmd::Topology& t) { t.kind = 1, t.reportedCount = 6; }, S_OK, 1, 0, 0},
        {"kind 0 is one GPU", [](simkmd::Topology& t) { t.kind = 0, t.reportedCount = 3; }, S_OK, 1, 0, 0},
        {"kind 6", [](simkmd::Topology& t) { t.kind = 6; }, E_FAIL, 0, 0, 0},
        {"linked pair", [](simkmd::Topology&) {}, S_OK, 2, 0, 0},
        {"nine GPUs", [](simkmd::Topology& t) { t.reportedCount = 9; }, E_FAIL, 0, 0, 0},
        {"five GPUs do not fit the per-GPU arrays", [](simkmd::Topology& t) { t.reportedCount = 5; }, E_FAIL, 0, 0, 0},
        {"four GPUs", [](simkmd::Topology& t) { t.gpus.resize(4); }, S_OK, 4, 0, 0},
        {"no GPU", [](simkmd::Topology& t) { t.reportedCount = 0; }, S_OK, 0, 0, 0},
        {"type 3 on a counted GPU", [](simkmd::Topology& t) { t.gpus[1].gpuType = 3; }, E_FAIL, 0, 0, 0},
        {"type 3 beyond the count", [](simkmd::Topology& t) { t.gpus.resize(3), t.reportedCount = 2, t.gpus[2].gpuType = 3; },
         S_OK, 2, 0, 0},
        {"type 2 is accepted", [](simkmd::Topology& t) { t.gpus[0].gpuType = 2; }, S_OK, 2, 0, 0},
        {"foreign GPU 0", [](simkmd::Topology& t) { t.kind = 3, t.gpus[0].chipFamily = 0; }, S_OK, 2, 1, 1},
        {"DynamicObTd", [](simkmd::Topology& t) { t.kind = 4; }, S_OK, 2, 0, 2},
        {"WorkstationMgpuMvs", [](simkmd::Topology& t) { t.kind = 5; }, S_OK, 2, 0, 3},
    };
    for (const Case& c : cases) {
        simkmd::Topology t = simkmd::LinkedTopology(2);
        c.set(t);
        tdn::KmdAdapterInfo block = BlockOf(t);
        tdn::KmdTopology topology{};
        // Seeded with 99 so that an output the parser failed to write is noticed even where 0 is
        // expected.
        UINT skip = 99, count = 99;
        HRESULT hr = tdn::ParseKmdAdapterInfo(&block, &topology, &skip, &count);
        EXPECT_EQ(hr, c.hr) << c.what;
        // After a failure the outputs are not compared, so the zeros in the E_FAIL rows promise
        // nothing.
        if (hr != S_OK) continue;
        EXPECT_EQ(count, c.count) << c.what;
        EXPECT_EQ(skip, c.skip) << c.what;
        EXPECT_EQ(topology.TopologyMode, c.mode) << c.what;
    }
}

TEST(ParseKmdAdapterInfo, SwitchableKindsTakeDefaultGpuFlagBitsAndSwitchMode) {
    // Flags bits 3, 4, 5, 6, 8 and 10 become bits 0 to 5; bit 7 is not taken.
    const UINT flags = (1u << 3) | (1u << 6) | (1u << 7) | (1u << 10);
    // Worked out from the line above: bit 3 becomes bit 0, bit 6 becomes bit 3 and bit 10 becomes
    // bit 5, while bit 7 drops out. The sum is 1 + 8 + 32 = 41.
    const UINT flagBits = 1u | (1u << 3) | (1u << 5);
    struct Row {
        INT kind;
        UINT switchMode;
        UINT defaultGpu, flagBits, expectSwitch;
    };
    const Row rows[] = {
        {3, 4, 1, flagBits, 4},
        {4, 5, 1, flagBits, 0},  // a switch mode above 4 reads as 0
        {2, 4, 0, 0, 0},         // other kinds leave the three fields alone
        {5, 4, 0, 0, 0},
    };
    for (const Row& r : rows) {
        simkmd::Topology t = simkmd::LinkedTopology(2);
        t.kind = r.kind;
        t.flags = flags;
        t.defaultGpu = 1;
        t.switchMode = r.switchMode;
        tdn::KmdAdapterInfo block = BlockOf(t);
        // Starts at zero, so the zeros expected for kinds 2 and 5 mean that the fields were not
        // written.
        tdn::KmdTopology topology{};
        UINT skip = 0, count = 0;
        ASSERT_EQ(tdn::ParseKmdAdapterInfo(&block, &topology, &skip, &count), S_OK) << r.kind;
        EXPECT_EQ(topology.DefaultGpu, r.defaultGpu) << r.kind;
        EXPECT_EQ(topology.FlagBits, r.flagBits) << r.kind;
        EXPECT_EQ(topology.SwitchMode, r.expectSwitch) << r.kind;
    }
}

// ---------------------------------------------------------------------------------------
// The adapter information from the block
// ---------------------------------------------------------------------------------------
TEST(FillAdapterInfoFromKmd, InterfaceVersionIsTakenOnlyFromTheListAndWithItsFlag) {
    struct Row {
        bool valid;
        UINT version;
        UINT expect;
    };
    // A version must match a listed one exactly. 0x2450 is not rounded down to a lower version and
    // 0x2700 is not capped at 0x2600; both become 0, as does a listed version without its flag.
    const Row rows[] = {{true, 0x1F00, 0}, {true, 0x2600, 0x2600}, {true, 0x1000, 0x1000},
                        {true, 0x2700, 0},  {false, 0x2600, 0},     {true, 0x2450, 0}};
    for (const Row& r : rows) {
        simkmd::Topology t = simkmd::LinkedTopology(2);
        t.flags = r.valid ? (1u << 9) : 0;
        t.kmdInterfaceVersion = r.version;
        tdn::KmdAdapterInfo block = BlockOf(t);
        tdn::AdapterInfo info{};
        tdn::FillAdapterInfoFromKmd(&block, &info, 2);
        EXPECT_EQ(info.KmdInterfaceVersion, r.expect) << std::hex << r.version << " valid " << r.valid;
    }
}

TEST(FillAdapterInfoFromKmd, FlagsLinkKindAndCountedGpusOnly) {
    simkmd::Topology t = simkmd::LinkedTopology(3);
    t.flags = 0x7u | (1u << 7) | (1u << 9) | (1u << 3);
    t.flagWord = 1;
    t.linkKind = 5;  // outside 1-4
    // Both numbers are copied as they are, although the group has only three GPUs. Code that uses
    // them as an index has to check the range itself.
    t.highPerfGpu = 7;
    t.lowPowerGpu = 6;
    // Each GPU gets values of its own, so a figure copied from the wrong GPU would be seen.
    for (unsigned g = 0; g < 3; ++g) {
        t.gpus[g].chipFamily = 140 + g;
        t.gpus[g].chipRevision = 10 + g;
        t.gpus[g].deviceId = UINT16(0x7000 + g);
        t.gpus[g].gpuByte = UINT8(0xA0 + g);
        t.gpus[g].gpuWord = 100 + g;
    }
    tdn::KmdAdapterInfo block = BlockOf(t);
    tdn::AdapterInfo info{};
    info.Flags = tdn::kInfoFlagDetail;  // written earlier by the details; kept
    // The count passed is 2 although the block holds three GPUs; the third record has to stay
    // zero.
    tdn::FillAdapterInfoFromKmd(&block, &info, 2);
    // The expected value is 0x7F. Bits 7 and 9 of the block are therefore not copied in place, as
    // nothing above bit 6 is set.
    EXPECT_EQ(info.Flags, 0x7u | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6));
    EXPECT_EQ(info.LinkKind, 0u);
    EXPECT_EQ(info.HighPerfGpu, 7u);
    EXPECT_EQ(info.LowPowerGpu, 6u);
    for (unsigned g = 0; g < 2; ++g) {
        EXPECT_EQ(info.Gpus[g].ChipFamily, 140u + g);
        EXPECT_EQ(info.Gpus[g].ChipRevision, 10u + g);
        EXPECT_EQ(info.Gpus[g].DeviceId, 0x7000u + g);
        EXPECT_EQ(info.Gpus[g].GpuWord, 100u + g);
        EXPECT_EQ(info.GpuByte[g], 0xA0 + g);
    }
    EXPECT_EQ(info.Gpus[2].ChipFamily, 0u);
    EXPECT_EQ(info.GpuByte[2], 0);
}

// ---------------------------------------------------------------------------------------
// The probe
// ---------------------------------------------------------------------------------------
TEST_F(ProbeTest, ReadsTheBlockAndBothDetailFormsOfEveryGpu) {
    simkmd::Topology t = DirectRoadPair();
    t.gpus[0].driverName = "gpu0name";
    t.gpus[1].driverName = "gpu1name";
    t.gpus[0].word84 = 0x84;
    t.gpus[1].word88 = 0x88;
    t.gpus[1].word64 = 1;
    // The detail form gives two byte counts: 2 GiB is 2048 MB and 1 GiB is 1024 MB, which add up
    // to the 3072 checked below.
    t.gpus[1].memoryA = 2ull << 30;
    t.gpus[1].memoryB = 1ull << 30;
    t.gpus[0].flags11776 = (1u << 9) | (1u << 7);
    t.gpus[0].flags11788 = 1;
    t.gpus[0].detailValue = 0xD7;
    t.gpus[1].word2624 = 26;
    t.gpus[1].word11812 = 118;
    auto r = Probe10(t);
    ASSERT_EQ(r->hr, S_OK);
    // The order matters: the block is read first, because its GPU count gives the size of the two
    // detail queries, here 3616 and 32096 bytes.
    EXPECT_EQ(rt.infoSizes, (std::vector<UINT>{2400, 2400 + 2 * 608, 2400 + 2 * 14848}));
    EXPECT_EQ(r->info.GpuCount, 2u);
    EXPECT_STREQ(r->info.DriverName, "gpu0name");
    EXPECT_STREQ(r->vendorDir, "C:\\Vendor\\");
    const tdn::AdapterInfo& info = r->info.Info;
    EXPECT_EQ(info.Gpus[0].Kmd608Word84, 0x84u);
    EXPECT_EQ(info.Gpus[1].Kmd608Word88, 0x88u);
    EXPECT_EQ(info.Gpus[1].Kmd608Word64, 1u);
    EXPECT_EQ(info.Gpus[0].MemoryMb, 1024u);  // from the 608 form
    EXPECT_EQ(info.Gpus[1].MemoryMb, 3072u);  // the detail form's sum replaces it
    EXPECT_EQ(info.Gpus[1].Kmd14848Word2624, 26u);
    EXPECT_EQ(info.Gpus[1].Kmd14848Word11812, 118u);
    EXPECT_EQ(info.Gpus[0].Flags, 2u);
    EXPECT_EQ(info.Gpus[1].Flags, 0u);
    // The value was set on GPU 0 only. It is a single field for the whole adapter and comes from
    // the first GPU that is not skipped.
    EXPECT_EQ(info.DetailValue, 0xD7u);
    EXPECT_TRUE(info.Flags & tdn::kInfoFlagDetail);
    EXPECT_EQ(info.Gpus[1].ChipFamily, 141u);
    // The adapter-service forwarders and the cross-GPU table are in place.
    EXPECT_NE(r->services.Entries[0], nullptr);
    EXPECT_NE(r->services.Entries[1], nullptr);
    EXPECT_NE(r->qop.Slots[tdn::kQopInit], nullptr);
}

TEST_F(ProbeTest, ForeignGpu0SkipsToGpu1ForNameFiguresAndDetailFlag) {
    simkmd::Topology t = DirectRoadPair();
    t.kind = 3;
    t.gpus[0].chipFamily = 0;
    t.gpus[0].driverName = "foreign";
    t.gpus[1].driverName = "ours";
    t.gpus[0].word84 = 1;
    t.gpus[1].word84 = 2;
    // Set on GPU 1 only, so the open flag below appears only if the probe reads the first GPU
    // after the skip.
    t.gpus[1].detailFlags520 = 2;
    t.gpus[0].vendorDir = "C:\\Foreign\\";
    t.gpus[1].vendorDir = "C:\\Ours\\";
    auto r = Probe10(t);
    ASSERT_EQ(r->hr, S_OK);
    EXPECT_STREQ(r->info.DriverName, "ours");
    EXPECT_STREQ(r->vendorDir, "C:\\Ours\\");
    // The driver reported 1 for the foreign GPU. Its record is passed over, so the field keeps its
    // starting zero.
    EXPECT_EQ(r->info.Info.Gpus[0].Kmd608Word84, 0u);
    EXPECT_EQ(r->info.Info.Gpus[0].MemoryMb, 0u);
    EXPECT_EQ(r->info.Info.Gpus[1].Kmd608Word84, 2u);
    EXPECT_TRUE(r->info.Flags & tdn::kOpenInfoDetailFlag);
    EXPECT_EQ(r->info.Topology.TopologyMode, 1u);
}

TEST_F(ProbeTest, NewGenerationDecisionOnBothRoads) {
    struct Case {
        const char* what;
        bool runtimeRoad;
        std::vector<std::u16string> names;
        const char16_t* overrideText;  // null: no override value
        UINT gpuType;
        bool newGen;
    };
    // The override comes first: 0 forbids and 1 forces, whatever the names say, and 2 leaves the
    // decision to the name. The name is then string 2, or string 3 when GPU 0 is of type 1, and it
    // is compared with case. With neither an override nor names the answer is no.
    const Case cases[] = {
        {"runtime: string 2 names the new driver", true, kNewGenNames, nullptr, 0, true},
        {"runtime: GPU type 1 takes string 3", true, kNewGenNames, nullptr, 1, false},
        {"runtime: override 0 forbids", true, kNewGenNames, u"0", 0, false},
        {"runtime: override 1 forces", true, kLegacyNames, u"1", 0, true},
        {"runtime: override 2 decides by name", true, kNewGenNames, u"2", 0, true},
        {"runtime: no value", true, {}, nullptr, 0, false},
        {"runtime: the name is compared with case", true,
         {u"C:\\Drv\\a.dll", u"C:\\Drv\\b.dll", u"C:\\Drv\\QELXX64.DLL", u"C:\\Drv\\d.dll"}, nullptr, 0, false},
        {"direct: string 2 names the new driver", false, kNewGenNames, nullptr, 0, true},
        {"direct: GPU type 1 takes string 3", false, kNewGenNames, nullptr, 1, false},
        {"direct: override 0 forbids", false, kNewGenNames, u"0", 0, false},
        {"direct: override 1 forces", false, kLegacyNames, u"1", 0, true},
        {"direct: no value", false, {}, nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SetUp();
        simkmd::Topology t = c.runtimeRoad ? RuntimeRoadPair() : DirectRoadPair();
        t.gpus[0].gpuType = c.gpuType;
        // An empty list writes no value at all, which tests a missing value and not an empty one.
        if (!c.names.empty()) probetest::SetVendorNames(c.names);
        if (c.overrideText) probetest::SetOverride(kOverride10, c.overrideText);
        rt.registryAsks.clear();
        auto r = Probe10(t);
        ASSERT_EQ(r->hr, S_OK) << c.what;
        EXPECT_EQ(r->NewGen(), c.newGen) << c.what;
        // Whether the runtime was asked at all tells the two roads apart, which is why the list
        // was emptied before the probe.
        EXPECT_EQ(!rt.registryAsks.empty(), c.runtimeRoad) << c.what;
        // The directory is that of the registry string. Without a string there is none to compare,
        // so that case is left out.
        if (c.runtimeRoad && !c.names.empty()) {
            EXPECT_STREQ(r->vendorDir, "C:\\Drv\\") << c.what;
        }
        if (!c.runtimeRoad) {
            EXPECT_STREQ(r->vendorDir, "C:\\Vendor\\") << c.what;
        }
        // Checks the heap for this case alone. The framework calls it once more after the last
        // case, which changes nothing.
        TearDown();
    }
}

TEST_F(ProbeTest, RuntimeRoadAsksTheVendorNameAndTheOverrideAsTheRecordSays) {
    probetest::SetVendorNames(kNewGenNames);
    auto r = Probe10(RuntimeRoadPair());
    ASSERT_EQ(r->hr, S_OK);
    // Exactly two questions, the names first and the override second.
    ASSERT_EQ(rt.registryAsks.size(), 2u);
    const probetest::RegistryAsk& names = rt.registryAsks[0];
    EXPECT_EQ(names.name, u"D3DVendorName");
    EXPECT_EQ(names.type, UINT(REG_MULTI_SZ));
    // Room for four strings of 260 two-byte characters behind 552 fixed bytes, 2632 in all.
    EXPECT_EQ(names.recordSize, 552u + 2 * 4 * 260);
    EXPECT_EQ(names.queryType, UINT(D3DDDI_QUERYREGISTRY_ADAPTERKEY));
    EXPECT_EQ(names.flags & 1u, 1u);
    const probetest::RegistryAsk& override = rt.registryAsks[1];
    EXPECT_EQ(override.name, u"UMD\\TDN\\01507001da112e57d32df9794e550b775034e349");
    EXPECT_EQ(override.type, UINT(REG_SZ));
    // Room for one string of two characters, the digit and its terminator, so 556 bytes. A longer
    // override does not fit and counts as not found.
    EXPECT_EQ(override.recordSize, 552u + 2 * 1 * 2);
}

TEST_F(ProbeTest, TheDetailFlagAloneTakesTheRuntimeRoad) {
    simkmd::Topology t = DirectRoadPair();
    // This pair's older interface alone would lead to the direct road; the bit on its own is
    // enough to change that.
    t.gpus[0].detailFlags520 = 2;
    probetest::SetVendorNames(kNewGenNames);
    auto r = Probe10(t);
    ASSERT_EQ(r->hr, S_OK);
    EXPECT_FALSE(rt.registryAsks.empty());
    EXPECT_TRUE(r->NewGen());
    // Without the runtime's registry query the registry is read directly.
    SetUp();
    rt.registryAsks.clear();
    // Written again because SetUp has just cleared the machine and its registry.
    probetest::SetVendorNames(kNewGenNames);
    auto direct = Probe10(t, false);
    ASSERT_EQ(direct->hr, S_OK);
    EXPECT_TRUE(rt.registryAsks.empty());
    // The same topology reaches the same answer without the callback, so losing it changes the
    // road and not the decision.
    EXPECT_TRUE(direct->NewGen());
}

TEST_F(ProbeTest, Wow64ReadsTheWowValue) {
    tdnwin32::SetWow64(true);
    // The ordinary value names only the older driver and the WoW value names the new one, so a yes
    // proves that the second was read.
    probetest::SetVendorNames(kLegacyNames);
    probetest::SetVendorNames(kNewGenNames, true);
    auto r = Probe10(RuntimeRoadPair());
    ASSERT_EQ(r->hr, S_OK);
    ASSERT_FALSE(rt.registryAsks.empty());
    EXPECT_EQ(rt.registryAsks[0].name, u"D3DVendorNameWoW");
    EXPECT_TRUE(r->NewGen());
}

TEST_F(ProbeTest, HostProgramsOfTheSystemNeverGetTheNewDriver) {
    struct Case {
        const char16_t* host;
        bool newGen;
    };
    // Each host meets a registry that names the new driver, so a no can only come from the host's
    // path. Parts of the path are searched for, not just the file name: a directory called dwm is
    // enough to exclude a game.
    const Case cases[] = {
        {u"C:\\Program Files\\App\\app.exe", true},
        {u"C:\\Windows\\explorer.exe", true},  // the names are compared with case
        {u"C:\\Windows\\Explorer.EXE", false},
        {u"C:\\Tools\\dwm\\game.exe", false},  // the whole path is searched
        {u"C:\\Windows\\ImmersiveControlPanel\\SystemSettings.exe", false},
        {u"C:\\Games\\LOGONUI.exe", true},
        {u"C:\\Program Files\\WindowsApps\\Microsoft.Photos_1\\app.exe", false},
    };
    for (const Case& c : cases) {
        SetUp();
        // Set after SetUp, because the machine reset would put the default host back.
        tdnwin32::SetHostExecutable(c.host);
        probetest::SetVendorNames(kNewGenNames);
        auto r = Probe10(RuntimeRoadPair());
        ASSERT_EQ(r->hr, S_OK);
        EXPECT_EQ(r->NewGen(), c.newGen) << tdnwin32::Utf8(c.host);
        TearDown();
    }
}

TEST_F(ProbeTest, Direct3D9ProbeUsesItsOwnStringsOverrideAndDriverName) {
    // Only strings 0 and 1 count for Direct3D 9. String 0 has its new driver name and string 1 the
    // older one, while the other two hold the Direct3D 10 name and must not be looked at.
    const std::vector<std::u16string> names9 = {u"C:\\Drv\\qelxn64.dll", u"C:\\Drv\\zuvumd64.dll",
                                                u"C:\\Drv\\qelxx64.dll", u"C:\\Drv\\qelxx64.dll"};
    struct Case {
        const char* what;
        UINT version;
        UINT gpuType;
        const char16_t* overrideText;
        bool newGen;
        bool runtimeRoad;
    };
    // Version 0x9001 is enough to use the runtime's registry query and 0x9000 is not, although the
    // callback is there in both cases. The decision stays the same on either road.
    const Case cases[] = {
        {"string 0", 0x9001, 0, nullptr, true, true},
        {"GPU type 1 takes string 1", 0x9001, 1, nullptr, false, true},
        {"an older runtime reads the registry directly", 0x9000, 0, nullptr, true, false},
        {"its own override", 0x9001, 0, u"0", false, true},
    };
    for (const Case& c : cases) {
        SetUp();
        tdnwin32::SetHostExecutable(u"C:\\Windows\\Explorer.exe");  // no host list here
        probetest::SetVendorNames(names9);
        // Uses the Direct3D 9 value name; the Direct3D 10 override is a separate value.
        if (c.overrideText) probetest::SetOverride(kOverride9, c.overrideText);
        simkmd::Topology t = RuntimeRoadPair();
        t.gpus[0].gpuType = c.gpuType;
        simkmd::SetTopology(t);
        rt.registryAsks.clear();
        D3DDDIARG_OPENADAPTER args = {};
        args.hAdapter = rt.Handle();
        args.Version = c.version;
        // The stub's table also serves Direct3D 9, so the same record of registry questions shows
        // the road.
        args.pAdapterCallbacks = &rt.callbacks;
        auto info = std::make_unique<tdn::AdapterOpenInfo9>();
        info->OpenArgs = &args;
        char dir[MAX_PATH] = {};
        ASSERT_EQ(tdn::ProbeAdapter9(info.get(), dir), S_OK) << c.what;
        EXPECT_EQ((info->Flags & tdn::kOpenInfoNewGenDriver) != 0, c.newGen) << c.what;
        EXPECT_EQ(!rt.registryAsks.empty(), c.runtimeRoad) << c.what;
        EXPECT_EQ(info->GpuCount, 2u) << c.what;
        TearDown();
    }
}

// ---------------------------------------------------------------------------------------
// Hostile blocks: the probe fails (the open takes the pass-through road) or ignores the bad
// field, and never reads outside what the kernel driver returned.
// ---------------------------------------------------------------------------------------
TEST_F(ProbeTest, CorruptBlocksFailTheProbe) {
    struct Case {
        const char* what;
        std::function<void(simkmd::Topology&)> corrupt;
    };
    // A record has 608 bytes, so a length of 612 is the nearest dword multiple past its end and
    // must fail just like 0x10000. Five GPUs, eight GPUs and kind 9 are refused by the block
    // parser already.
    const Case cases[] = {
        {"bad check word on GPU 1", [](simkmd::Topology& t) { t.gpus[1].badCheckWord = true; }},
        {"record length past the record", [](simkmd::Topology& t) { t.gpus[0].recordLength = 0x10000; }},
        {"record length one dword past the record", [](simkmd::Topology& t) { t.gpus[1].recordLength = 612; }},
        {"bad check word on GPU 0", [](simkmd::Topology& t) { t.gpus[0].badCheckWord = true; }},
        {"eight GPUs", [](simkmd::Topology& t) { t = simkmd::LinkedTopology(8); }},
        {"five GPUs", [](simkmd::Topology& t) { t = simkmd::LinkedTopology(5); }},
        {"kind 9", [](simkmd::Topology& t) { t.kind = 9; }},
    };
    for (const Case& c : cases) {
        SetUp();
        simkmd::Topology t = RuntimeRoadPair();
        c.corrupt(t);
        // The names are sound, so nothing but the damaged block can keep the new driver from being
        // chosen.
        probetest::SetVendorNames(kNewGenNames);
        auto r = Probe10(t);
        // This failure is the result that makes the open fall back to the system's single-GPU
        // driver.
        EXPECT_EQ(r->hr, E_FAIL) << c.what;
        EXPECT_FALSE(r->NewGen()) << c.what;
        TearDown();
    }
}

TEST_F(ProbeTest, RecordsTheBlockDoesNotHoldAndUnterminatedStringsAreNotRead) {
    struct Case {
        const char* what;
        std::function<void(simkmd::Topology&)> corrupt;
        std::function<void(const ProbeResult&)> check;
    };
    const Case cases[] = {
        {"foreign GPU 0 of a one-GPU group",
         [](simkmd::Topology& t) {
             // Kind 3 with chip family 0 on GPU 0 moves the reading to GPU 1, but the group has
             // one record. The name stays empty, and the flag set on GPU 0 must not be taken in
             // its place.
             t = DirectRoadPair();
             t.kind = 3;
             t.gpus.resize(1);
             t.gpus[0].chipFamily = 0;
             t.gpus[0].detailFlags520 = 2;
         },
         [](const ProbeResult& r) {
             EXPECT_EQ(r.info.GpuCount, 1u);
             EXPECT_STREQ(r.info.DriverName, "");
             EXPECT_FALSE(r.info.Flags & tdn::kOpenInfoDetailFlag);
         }},
        {"a group of no GPU", [](simkmd::Topology& t) { t.reportedCount = 0; },
         [](const ProbeResult& r) {
             EXPECT_EQ(r.info.GpuCount, 0u);
             EXPECT_STREQ(r.info.DriverName, "");
         }},
        {"unterminated driver name", [](simkmd::Topology& t) { t.gpus[0].unterminatedDriverName = true; },
         [](const ProbeResult& r) { EXPECT_STREQ(r.info.DriverName, ""); }},
        {"unterminated vendor directory",
         [](simkmd::Topology& t) {
             // The direct road is needed here: on the runtime road the registry string would
             // supply a directory and hide the result.
             t = DirectRoadPair();
             t.gpus[0].unterminatedVendorDir = true;
         },
         [](const ProbeResult& r) { EXPECT_STREQ(r.vendorDir, ""); }},
        {"unterminated driver key path",
         [](simkmd::Topology& t) {
             // The direct road reads the registry below this path. Without a usable path the names
             // are not found, so the new driver is not chosen although they are set.
             t = DirectRoadPair();
             t.unterminatedKeyPath = true;
         },
         [](const ProbeResult& r) { EXPECT_FALSE(r.NewGen()); }},
    };
    for (const Case& c : cases) {
        SetUp();
        simkmd::Topology t = RuntimeRoadPair();
        c.corrupt(t);
        probetest::SetVendorNames(kNewGenNames);
        auto r = Probe10(t);
        // In contrast to a bad check word, these faults cost only the field concerned and the
        // probe still succeeds.
        ASSERT_EQ(r->hr, S_OK) << c.what;
        c.check(*r);
        TearDown();
    }
}

TEST_F(ProbeTest, FailedQueriesEndTheProbeOrLeaveTheDetailsAlone) {
    // Without the block there is no GPU count or kind to go on, so this failure ends the probe.
    rt.failInfo = true;
    EXPECT_EQ(Probe10(RuntimeRoadPair())->hr, E_FAIL);
    rt.failInfo = false;

    // The detail forms refused: their fields stay as they were.
    simkmd::Topology t = DirectRoadPair();
    t.gpus[0].driverName = "named";
    // The block has exactly 2400 bytes and still gets through, while both detail forms are larger
    // and are refused.
    rt.failInfoAbove = 2400;
    auto refused = Probe10(t);
    ASSERT_EQ(refused->hr, S_OK);
    EXPECT_STREQ(refused->info.DriverName, "");
    EXPECT_STREQ(refused->vendorDir, "");
    EXPECT_EQ(refused->info.Info.Gpus[0].MemoryMb, 0u);
    EXPECT_EQ(refused->info.GpuCount, 2u);
    rt.failInfoAbove.reset();

    // A kernel driver without the detail forms answers the block and zeros behind it.
    simkmd::Reset();
    // This driver reports success for the detail sizes but fills the records with zeros. The probe
    // must take them as absent and not as records with a bad check word, so it still returns S_OK.
    simkmd::SetAdapterInfoBlock(0, simkmd::BuildInfoBlock(t));
    D3D10_2DDI_ADAPTERFUNCS funcs = {};
    D3D10DDIARG_OPENADAPTER args = rt.OpenArgs(&funcs);
    // The service tables are not supplied this time, unlike in Probe10, and the probe still has to
    // succeed.
    auto info = std::make_unique<tdn::AdapterOpenInfo>();
    info->OpenArgs = &args;
    char dir[MAX_PATH] = {};
    ASSERT_EQ(tdn::ProbeAdapter10(info.get(), dir), S_OK);
    EXPECT_STREQ(info->DriverName, "");
    EXPECT_EQ(info->Info.Gpus[1].MemoryMb, 0u);
    EXPECT_EQ(info->GpuCount, 2u);
}

TEST_F(ProbeTest, TheSummarySaysWhatTheProbeFound) {
    simkmd::Topology t = RuntimeRoadPair();
    // Kind 3 with family 0 on GPU 0 gives the summary a group name and both kinds of GPU line.
    t.kind = 3;
    t.gpus[0].chipFamily = 0;
    t.gpus[1].chipFamily = 143;
    probetest::SetVendorNames(kNewGenNames);
    auto r = Probe10(t);
    ASSERT_EQ(r->hr, S_OK);
    char text[1024];
    UINT n = tdn::FormatProbeSummary(&r->info, r->vendorDir, text, sizeof text);
    std::string summary(text);
    // The returned length leaves out the terminator.
    EXPECT_EQ(n, summary.size());
    for (const char* line : {"GPUs: 2 (DynamicOb)\n", "GPU 0: another maker's, chip family 0",
                             "GPU 1: the maker's, chip family 143", "High-performance GPU: 0, low-power GPU: 1\n",
                             "Kernel interface: 0x2600\n", "Vendor directory: C:\\Drv\\\n",
                             "New-generation driver: yes\n"}) {
        // Each piece is searched for on its own, so the order of the lines is not fixed by this
        // test.
        EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;
    }
    char small[16];
    // A buffer of 16 bytes takes 15 characters and the terminator. The result is the length
    // written, not the length the full text would need.
    EXPECT_EQ(tdn::FormatProbeSummary(&r->info, r->vendorDir, small, sizeof small), 15u);
    EXPECT_EQ(std::string(small), summary.substr(0, 15));
}

// ---------------------------------------------------------------------------------------
// Registry values through the runtime
// ---------------------------------------------------------------------------------------
TEST_F(ProbeTest, RegistryQueryResultCodes) {
    // The query below has room for two characters: "1" with its terminator just fits, the ten
    // digits do not.
    probetest::SetOverride("Small", u"1");
    probetest::SetOverride("Long", u"0123456789");
    char out[8] = {};
    auto query = [&](const char* name, PFND3DDDI_QUERYADAPTERINFOCB2 cb, HANDLE h) {
        // Emptied before each query, so that text from an earlier success cannot be taken for a
        // new answer.
        std::memset(out, 0, sizeof out);
        return tdn::QueryRegistryValue(cb, h, "UMD\\TDN\\", REG_SZ, name, 1, out, 2);
    };
    // A missing callback or a null handle gives 5, apart from the 1 of a value that could not be
    // read.
    EXPECT_EQ(query("Small", nullptr, rt.Handle()), 5u);
    EXPECT_EQ(query("Small", rt.callbacks.pfnQueryAdapterInfoCb2, nullptr), 5u);
    EXPECT_EQ(query("Small", rt.callbacks.pfnQueryAdapterInfoCb2, rt.Handle()), 0u);
    EXPECT_STREQ(out, "1");
    // A missing value and one larger than the room are not found, whatever the call returned.
    EXPECT_EQ(query("Missing", rt.callbacks.pfnQueryAdapterInfoCb2, rt.Handle()), 1u);
    EXPECT_EQ(query("Long", rt.callbacks.pfnQueryAdapterInfoCb2, rt.Handle()), 1u);
    EXPECT_STREQ(out, "");
    // A failing call gives the same 1 as a missing value, so callers cannot tell the two apart.
    rt.failRegistryCall = true;
    EXPECT_EQ(query("Small", rt.callbacks.pfnQueryAdapterInfoCb2, rt.Handle()), 1u);
}

TEST_F(ProbeTest, RegistryQueryTakesOnlyTheSuccessStatusWord) {
    // The status is the runtime's 32-bit word; one outside the status names is no success.
    for (UINT status : {0u, 1u, 2u, 3u, 4u, 0x80000000u, 0xFFFFFFFFu}) {
        // These are static members shared by all users of the stub, so each round sets both before
        // it queries.
        tdntest::StatusWordRuntime::Text = u"1";
        tdntest::StatusWordRuntime::StatusWord = status;
        char out[2] = {};
        EXPECT_EQ(tdn::QueryRegistryValue(tdntest::StatusWordRuntime::Query, rt.Handle(), "UMD\\TDN\\", REG_SZ, "Small",
                                          1, out, 2),
                  status == 0 ? 0u : 1u)
            << status;
        // The text to answer with is the same for each status, so an empty result shows that a
        // refused answer is not passed on.
        EXPECT_STREQ(out, status == 0 ? "1" : "") << status;
    }
}

TEST_F(ProbeTest, RegistryMultiStringsAreSplitCutAndReadOnlyWithinTheAnswer) {
    probetest::SetVendorNames({u"first", u"a-string-long", u"", u"after"});
    char out[4][8];
    // Filled with a mark other than zero, because an entry that was never written must look
    // different from one set to an empty string.
    std::memset(out, '#', sizeof out);
    ASSERT_EQ(tdn::QueryRegistryValue(rt.callbacks.pfnQueryAdapterInfoCb2, rt.Handle(), "", REG_MULTI_SZ,
                                      "D3DVendorName", 4, &out[0][0], 8),
              0u);
    EXPECT_STREQ(out[0], "first");
    // Each entry has room for 8 characters, so seven of the thirteen remain and the terminator
    // takes the eighth place.
    EXPECT_STREQ(out[1], "a-strin");  // cut to the room
    EXPECT_EQ(out[2][0], '#');        // the walk stops at the empty string
    EXPECT_EQ(out[3][0], '#');

    // An answer that claims more than the room, without any terminator: only the room is read.
    rt.lyingOutputSize = 0x7FFFFFFF;
    // The room is 4 * 8 = 32 characters, or 64 bytes, and this text has 36, so it runs four past
    // the end with no terminator inside.
    rt.lyingText = std::u16string(2 * 4 * 8 / 2 + 4, u'z');
    std::memset(out, '#', sizeof out);
    ASSERT_EQ(tdn::QueryRegistryValue(rt.callbacks.pfnQueryAdapterInfoCb2, rt.Handle(), "", REG_MULTI_SZ,
                                      "D3DVendorName", 4, &out[0][0], 8),
              0u);
    EXPECT_STREQ(out[0], "zzzzzzz");
    // The whole room was one string without an end, so there is no second string to hand out.
    EXPECT_EQ(out[1][0], '#');
    // An answer that claims fewer bytes than it wrote: the rest is not taken.
    rt.lyingOutputSize = 6;
    // Six bytes are three characters of two bytes each, so only "abc" belongs to the answer
    // although more was written behind it.
    rt.lyingText = u"abcdef";
    rt.lyingText.push_back(0);
    std::memset(out, '#', sizeof out);
    ASSERT_EQ(tdn::QueryRegistryValue(rt.callbacks.pfnQueryAdapterInfoCb2, rt.Handle(), "", REG_MULTI_SZ,
                                      "D3DVendorName", 4, &out[0][0], 8),
              0u);
    EXPECT_STREQ(out[0], "abc");
}

}  // namespace
