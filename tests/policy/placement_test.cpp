// Whether a new resource is served by the rename ring, whether the application is shown every
// GPU, and the present private data queued for the kernel driver, byte for byte.
#include "handler_fixture.h"

#include "adapter/mgpu_adapter.h"
#include "base/hash_table.h"
#include "core/entry_records.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_display_gpus.h"
#include "win32/machine.h"

#include <cstring>
#include <memory>

namespace coretest {
namespace {

using tdn::MgpuSettings;

// Checks three decisions of a policy and the bytes it hands to the kernel driver. The tests set
// the adapter's facts and settings by hand, call one policy method and read what it left in the
// record, in PresentFlags or in the device's queue of private data. The two large tables run on
// one machine, so each case has to set again whatever an earlier one may have changed. The
// rename-ring table also depends on the answer of ExposesAllGpus, which has a test of its own
// further down.
class PlacementTest : public HandlerFixture {};

// Bits of PropertyFlags. The first three are also the bits of setting word 32, which says which
// buffer kinds may use the ring.
constexpr UINT kVertex = 1, kIndex = 2, kConstant = 4, kShaderResource = 8;
constexpr UINT kCpuUpload = 0x2000;
// Set in PolicyWords[0] when the ring is to carry the initial data.
constexpr UINT kRingInitialData = 1u << 16;
// A bit of PolicyWords[1], with the same value as kCpuUpload but in a different word.
constexpr UINT kSyncDynamic = 0x2000;

// Each branch of the placement rule with the settings at their defaults unless the case changes
// one: what the record and the policy hold afterwards.
TEST_F(PlacementTest, TheRenameRingServesWhatTheBranchesOfThePlacementRuleChoose) {
    struct Case {
        const char* name;
        // In cpu, 2 stands for CPU write access; the rows named as having no CPU write use 1.
        UINT property, usage, cpu, width;
        bool initial;
        UINT policyFlags, syncFlags;
        std::map<UINT, UINT> words;
        bool foreign;
        UINT linkKind;
        // secondFlags goes to the description's ResourceFlags, and hint to FlavourWords104[5].
        UINT secondFlags, hint, arraySize;
        BOOL sharedPlacement;
        UINT dynamic, policyAfter, syncAfter;
        // Whether bit 4 of the policy's PresentFlags is set afterwards.
        bool presentBit4;
    };
    const UINT dyn = tdn::kUsageDynamic, stg = tdn::kUsageStaging, def = tdn::kUsageDefault;
    // Word 35 is the least width: with its default of 0x10000, 65536 bytes pass and 32768 do not.
    // Word 32 is 7 by default, that is 1 | 2 | 4; a 5 lacks the 2 and so drops index buffers.
    // Staging buffers pass with only 64 bytes. In this table kRingInitialData is added exactly
    // where a resource with initial data gets the ring. Bit 30 forces the ring, and bit 31 or bit
    // 0 of the second flag word undoes that.
    const Case cases[] = {
        {"dynamic vertex buffer of 64 KiB", kVertex | kCpuUpload, dyn, 2, 65536, false, 0, 0, {}, false, 0, 0, 0, 1, FALSE, 1, 0, 0, false},
        {"the same buffer of 32 KiB", kVertex | kCpuUpload, dyn, 2, 32768, false, 0, 0, {}, false, 0, 0, 0, 1, FALSE, 0, 0, 0, false},
        {"a width setting of 32 KiB takes it", kVertex | kCpuUpload, dyn, 2, 32768, false, 0, 0, {{MgpuSettings::SharedPlacementWord35, 32768}}, false, 0, 0, 0, 1, FALSE, 1, 0, 0, false},
        {"an array of two", kVertex | kCpuUpload, dyn, 2, 65536, false, 0, 0, {}, false, 0, 0, 0, 2, FALSE, 0, 0, 0, false},
        {"index buffer", kIndex | kCpuUpload, dyn, 2, 65536, false, 0, 0, {}, false, 0, 0, 0, 1, FALSE, 1, 0, 0, false},
        {"index buffers left out by word 32", kIndex | kCpuUpload, dyn, 2, 65536, false, 0, 0, {{MgpuSettings::SharedPlacementWord32, 5}}, false, 0, 0, 0, 1, FALSE, 0, 0, 0, false},
        {"constant buffer with initial data", kConstant | kCpuUpload, dyn, 2, 65536, true, 0, 0, {}, false, 0, 0, 0, 1, FALSE, 1, kRingInitialData, 0, false},
        {"a shader-resource buffer while word 33 is 0", kVertex | kShaderResource | kCpuUpload, dyn, 2, 65536, false, 0, 0, {}, false, 0, 0, 0, 1, FALSE, 0, 0, 0, false},
        {"a shader-resource buffer with word 33 set", kVertex | kShaderResource | kCpuUpload, dyn, 2, 65536, false, 0, 0, {{MgpuSettings::SharedPlacementWord33, 1}}, false, 0, 0, 0, 1, FALSE, 1, 0, 0, false},
        {"initial copy asked, word 21 keeps it", kVertex | kCpuUpload, dyn, 2, 65536, true, 0x100, 0, {}, false, 0, 0, 0, 1, FALSE, 1, 0x100 | kRingInitialData, 0, false},
        {"initial copy asked, word 21 off", kVertex | kCpuUpload, dyn, 2, 65536, true, 0x100, 0, {{MgpuSettings::SharedPlacementWord21, 0}}, false, 0, 0, 0, 1, FALSE, 0, 0x100, 0, false},
        {"staging", kCpuUpload, stg, 2, 64, false, 0, 0, {}, false, 0, 0, 0, 1, FALSE, 1, 0, 0, false},
        {"staging with initial data", kCpuUpload, stg, 2, 64, true, 0, 0, {}, false, 0, 0, 0, 1, FALSE, 1, kRingInitialData, 0, false},
        {"staging kept by its kind bits", kCpuUpload | 0x1000000, stg, 2, 64, false, 0, 0, {}, false, 0, 0, 0, 1, FALSE, 0, 0, 0, false},
        {"default usage with CPU access", kCpuUpload, def, 2, 64, false, 0, 0, {}, false, 0, 0, 0, 1, FALSE, 0, 0, 0, false},
        {"the same with word 34 set", kCpuUpload, def, 2, 64, false, 0, 0, {{MgpuSettings::SharedPlacementWord34, 1}}, false, 0, 0, 0, 1, FALSE, 1, 0, 0, false},
        {"no CPU write and no shared placement", kCpuUpload, stg, 1, 64, false, 0, 0, {}, false, 0, 0, 0, 1, FALSE, 0, 0, 0, false},
        {"no CPU write but the kind places it", kCpuUpload, stg, 1, 64, false, 0, 0, {}, false, 0, 0, 0, 1, TRUE, 1, 0, 0, false},
        {"PolicyFlags bit 5 keeps it off the ring", kCpuUpload, stg, 2, 64, false, 1u << 5, 0, {}, false, 0, 0, 0, 1, FALSE, 0, 1u << 5, 0, false},
        {"bit 30 forces the ring", 1u << 30, def, 0, 64, false, 0, 0, {}, false, 0, 0, 0, 1, FALSE, 1, 0, 0, false},
        {"bit 31 overrides bit 30", (1u << 30) | (1u << 31), def, 0, 64, false, 0, 0, {}, false, 0, 0, 0, 1, FALSE, 0, 0, 0, false},
        {"the second flag word's bit 0 overrides", 1u << 30, def, 0, 64, false, 0, 0, {}, false, 0, 1, 0, 1, FALSE, 0, 0, 0, false},
        {"foreign GPU 0 with all of 0x81080", 0x81080, def, 0, 64, false, 0, 0, {}, true, 0, 0, 0, 1, FALSE, 1, 0, 0, false},
        {"foreign GPU 0 without them", kVertex | kCpuUpload, dyn, 2, 65536, false, 0, 0, {}, true, 0, 0, 0, 1, FALSE, 0, 0, 0, false},
        {"the record's sync bit", 0, def, 0, 64, false, 0, kSyncDynamic, {}, false, 0, 0, 0, 1, FALSE, 1, 0, kSyncDynamic, false},
        {"a creation hint", 0, def, 0, 64, false, 0, 0, {}, false, 0, 0, 7, 1, FALSE, 1, 0, kSyncDynamic, false},
        {"shared, all GPUs hidden", tdn::kResShared, def, 0, 64, false, 0, 0, {}, false, 0, 0, 0, 1, FALSE, 0, 0, 0, true},
        {"shared on an asymmetric pair", tdn::kResShared, def, 0, 64, false, 0, 0, {}, false, 4, 0, 0, 1, FALSE, 1, 0, 0, true},
        {"shared render target on an asymmetric pair", tdn::kResShared | 0x200, def, 0, 64, false, 0, 0, {}, false, 4, 0, 0, 1, FALSE, 1, 0, 0, false},
        {"shared render target with bit 22", tdn::kResShared | 0x200 | (1u << 22), def, 0, 64, false, 0, 0, {}, false, 4, 0, 0, 1, FALSE, 0, 0, 0, false},
        {"shared primary", tdn::kResShared | tdn::kResPrimary, def, 0, 64, false, 0, 0, {}, false, 4, 0, 0, 1, FALSE, 0, 0, 0, false},
    };
    Make(2);
    // With no interface version reported and a linked topology, ExposesAllGpus turns on LinkKind
    // alone for the shared rows: 0 hides the GPUs, 4 shows them. A reported version of 0x2000 or
    // more would hide them in every row.
    adapter_->Info.Flags &= ~tdn::kInfoFlagInterfaceVersion;
    adapter_->Config.TopologyMode = tdn::kTopologyModeLinked;
    // One zeroed element is enough, as the cases differ only in whether the description points to
    // initial data.
    const tdn::MgpuInitialData initial[1] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the six settings back, since the case before may have changed one. The list has no
        // gap, so words 20 and 21 take entries 0 and 1, and words 32 to 35 take entries 2 to 5:
        // word 35 gives 35 - 30 = 5, the 0x10000.
        for (UINT w : {20u, 21u, 32u, 33u, 34u, 35u}) {
            const UINT defaults[] = {1, 1, 7, 0, 0, 0x10000};
            const UINT index = w <= 21 ? w - 20 : w - 30;
            Word(w, defaults[index]);
        }
        // After the defaults, or they would overwrite the value the case is about.
        for (const auto& [word, value] : c.words) Word(word, value);
        // Only the foreign bit changes; the other configuration flags stay as Make left them.
        adapter_->Config.Flags = c.foreign ? (adapter_->Config.Flags | tdn::kMgpuConfigGpu0Foreign)
                                           : (adapter_->Config.Flags & ~tdn::kMgpuConfigGpu0Foreign);
        adapter_->Info.LinkKind = c.linkKind;
        policy_->SharedPlacement = c.sharedPlacement;
        // The policy lives through the whole table, so a bit 4 set by one shared row would
        // otherwise be seen by the rows after it.
        policy_->PresentFlags = 0;
        tdn::MgpuResourceDesc desc = {};
        desc.PropertyFlags = c.property;
        desc.ResourceFlags = c.secondFlags;
        desc.Usage = c.usage;
        desc.ResourceDimension = 1;
        desc.CpuAccess = c.cpu;
        desc.Width = c.width;
        desc.Height = desc.Depth = 1;
        desc.ArraySize = c.arraySize;
        desc.MipLevels = 1;
        desc.InitialData = c.initial ? initial : nullptr;
        desc.FlavourWords104[5] = c.hint;
        tdn::ResourcePolicyRecord record = {};
        // The flags a case starts with go in before the call, because the rule both reads these
        // two words and adds to them.
        record.PolicyWords[0] = c.policyFlags;
        record.PolicyWords[1] = c.syncFlags;
        policy_->PlaceSharedResource(&desc, &record);
        EXPECT_EQ(record.Dynamic, c.dynamic);
        EXPECT_EQ(record.PolicyWords[0], c.policyAfter);
        EXPECT_EQ(record.PolicyWords[1], c.syncAfter);
        EXPECT_EQ((policy_->PresentFlags >> 4) & 1u, c.presentBit4 ? 1u : 0u);
    }
}

// On a kernel interface of 0x2000 or later a resource served by the ring takes its initial data
// through the ring.
TEST_F(PlacementTest, ANewKernelInterfaceSendsInitialDataThroughTheRing) {
    Make(2);
    const tdn::MgpuInitialData initial[1] = {};
    // The last version below the limit and the first one at it.
    for (UINT version : {0x1FFFu, 0x2000u}) {
        SCOPED_TRACE(version);
        // The version counts only while this flag says that one is reported.
        adapter_->Info.Flags |= tdn::kInfoFlagInterfaceVersion;
        adapter_->Info.KmdInterfaceVersion = version;
        tdn::MgpuResourceDesc desc = {};
        // Bit 30 forces the ring, so both versions get it and only the handling of the initial
        // data can differ.
        desc.PropertyFlags = 1u << 30;
        desc.InitialData = initial;
        tdn::ResourcePolicyRecord record = {};
        policy_->PlaceSharedResource(&desc, &record);
        EXPECT_EQ(record.Dynamic, 1u);
        EXPECT_EQ(record.PolicyWords[0], version >= 0x2000 ? kRingInitialData : 0u);
    }
}

TEST_F(PlacementTest, TheApplicationSeesEveryGpuOnSwitchableTopologiesAndAsymmetricPairs) {
    struct Case {
        const char* name;
        UINT kmdVersion;  // 0: none reported
        bool foreign;
        UINT topology, linkKind;
        BOOL all;
    };
    // The rows for interface 0x2000 and for the foreign GPU 0 have both a switchable topology and
    // link kind 4, each enough for TRUE in other rows. Their FALSE shows that these two facts are
    // decided first.
    const Case cases[] = {
        {"linked pair", 0, false, tdn::kTopologyModeLinked, 0, FALSE},
        {"asymmetric pair", 0, false, tdn::kTopologyModeLinked, 4, TRUE},
        {"switchable", 0, false, tdn::kTopologyModeDynamicOb, 0, TRUE},
        {"switchable, second form", 0, false, tdn::kTopologyModeDynamicObTd, 0, TRUE},
        {"workstation", 0, false, tdn::kTopologyModeWorkstation, 0, FALSE},
        {"kernel interface 0x2000", 0x2000, false, tdn::kTopologyModeDynamicOb, 4, FALSE},
        {"kernel interface below 0x2000", 0x1FFF, false, tdn::kTopologyModeDynamicOb, 0, TRUE},
        {"GPU 0 foreign", 0, true, tdn::kTopologyModeDynamicOb, 4, FALSE},
    };
    Make(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is set or cleared case by case, as the adapter is shared by the table. A
        // version of 0 clears it, which is how a case says that none is reported.
        adapter_->Info.Flags = c.kmdVersion ? (adapter_->Info.Flags | tdn::kInfoFlagInterfaceVersion)
                                            : (adapter_->Info.Flags & ~tdn::kInfoFlagInterfaceVersion);
        adapter_->Info.KmdInterfaceVersion = c.kmdVersion;
        adapter_->Config.Flags = c.foreign ? UINT(tdn::kMgpuConfigGpu0Foreign) : 0u;
        adapter_->Config.TopologyMode = c.topology;
        adapter_->Info.LinkKind = c.linkKind;
        EXPECT_EQ(policy_->ExposesAllGpus(), c.all);
    }
}

// The private data queued for the present: a 128-byte header and a 32-byte entry per GPU that
// shows the surface besides the rendering GPU, each with that GPU's allocation value of the
// surface it shows.
TEST_F(PlacementTest, ThePresentPrivateDataNamesEachOtherGpuThatShowsTheSurface) {
    struct Entry {
        UINT gpu, value;
    };
    struct Case {
        const char* name;
        UINT shownBy;  // the source's display-GPU mask (0: no entry)
        // Of the GPUs in shownBy the rendering one gets no entry, the showing one gets the first
        // surface's value and the others the second's. For 0x7 with render 1 and showing 2, GPU 0
        // gets 0x200 and GPU 2 gets 0x102. A source shown by one GPU alone gives no entry, even if
        // another GPU renders: mask 0x1 with render 1 leaves the list empty.
        UINT render, showing;
        bool surface;
        std::vector<Entry> entries;
    };
    // Allocation values: the first surface 0x100 + GPU, the second 0x200 + GPU.
    const Case cases[] = {
        {"shown by GPUs 0 and 1, rendered on 0", 0x3, 0, 0, true, {{1, 0x201}}},
        {"shown by GPUs 0 and 1, rendered on 0, GPU 1 shows the first", 0x3, 0, 1, true, {{1, 0x101}}},
        {"shown by three, rendered on 1", 0x7, 1, 2, true, {{0, 0x200}, {2, 0x102}}},
        {"shown by GPU 0 alone", 0x1, 1, 0, true, {}},
        {"no entry for the source", 0, 1, 0, true, {}},
        {"no surface", 0x3, 0, 0, false, {}},
    };
    Make(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tdn::HashTableDesc table = {0, tdn::kHashKindIdentity, 4, 0, 4, 0, [](void* v) { tdn::PrivateHeapFree(v); }};
        device_->OutputGpuMasks = tdn::HashTableCreate(&table);
        ASSERT_NE(device_->OutputGpuMasks, nullptr);
        const UINT source = 3;
        // A mask of 0 leaves the table empty, so the lookup of the source finds nothing.
        if (c.shownBy) {
            auto* record = static_cast<tdn::DisplayGpuRecord*>(tdn::PrivateHeapAlloc(sizeof(tdn::DisplayGpuRecord)));
            *record = {c.shownBy, nullptr, 0, 0, 0};
            ASSERT_EQ(tdn::HashTableInsert(device_->OutputGpuMasks, record, &source), 0u);
        }
        TestResource* first = Texture(0x1);
        TestResource* second = Texture(0x1);
        // Only the first surface names the source, so the display GPUs are looked up through it;
        // the second just supplies allocation values.
        first->Desc.VidPnSourceId = source;
        for (UINT g = 0; g < 3; ++g) {
            first->CurrentAllocation->AllocationRefs[g] = 0x100 + g;
            second->CurrentAllocation->AllocationRefs[g] = 0x200 + g;
        }
        const tdn::PresentDataArgs args = {c.surface ? first : nullptr, 0, second, 0, c.render, c.showing};
        policy_->BuildPresentPrivateData(&args);
        // Taking the block off the queue hands it to the test, which frees it with FreeAligned
        // below.
        auto* block = static_cast<BYTE*>(device_->PopPresentPrivateData());
        ASSERT_NE(block, nullptr);
        const UINT n = UINT(c.entries.size());
        // Zeroed first, so the comparison also demands that the bytes not written below are 0 in
        // the block.
        std::vector<BYTE> expected(128 + 32 * n, 0);
        auto put = [&](size_t at, UINT v) { std::memcpy(&expected[at], &v, 4); };
        // With two entries the block has 128 + 64 = 192 bytes. The value 96 at byte 8 matches the
        // offset of an inner part, whose own size is 32 + 64 = 96 and whose entry count stands at
        // byte 100. The entries follow at 96 + 32 = 128 and at 160.
        put(0, 128 + 32 * n);
        put(4, 1);
        put(8, 96);
        put(96, 32 + 32 * n);
        put(100, n);
        for (UINT k = 0; k < n; ++k) {
            put(128 + 32 * k, c.entries[k].gpu);
            put(132 + 32 * k, c.entries[k].value);
        }
        EXPECT_EQ(std::vector<BYTE>(block, block + expected.size()), expected);
        tdn::FreeAligned(block);
        // One build queues one block, so the queue must be empty again, also for the cases without
        // entries.
        EXPECT_EQ(device_->PopPresentPrivateData(), nullptr);
        tdn::HashTableDestroy(device_->OutputGpuMasks);
        // The next case makes a new table, and until then the device must not keep a pointer to
        // the destroyed one.
        device_->OutputGpuMasks = nullptr;
    }
}

// Without memory for the block an empty entry is queued, so that the present takes none.
TEST_F(PlacementTest, WithoutMemoryTheNextPresentTakesNoPrivateData) {
    Make(2);
    const tdn::PresentDataArgs args = {nullptr, 0, nullptr, 0, 0, 0};
    policy_->BuildPresentPrivateData(&args);  // the ring is made first
    tdn::FreeAligned(device_->PopPresentPrivateData());
    // Without entries the block is its 128-byte header, and the aligned allocation asks for 16
    // bytes more. Choosing the failure by size leaves other allocations alone, and the second
    // build below gets its memory again.
    tdnwin32::FailHeapAllocOfSize(128 + 16);
    policy_->BuildPresentPrivateData(&args);
    policy_->BuildPresentPrivateData(&args);
    // An empty queue would also give null. The block that comes out next shows that this null was
    // an entry of its own, queued ahead of it, so the second present still gets the data built for
    // it.
    EXPECT_EQ(device_->PopPresentPrivateData(), nullptr);  // the empty entry
    void* next = device_->PopPresentPrivateData();
    EXPECT_NE(next, nullptr);
    tdn::FreeAligned(next);
}

}  // namespace
}  // namespace coretest
