// The adapter base (the compositor query it loads) and the adapter-information answers of the
// multi-GPU adapter that the mode decision uses.
#include "adapter/adapter_base.h"

#include "base/heap.h"
#include "adapter/mgpu_adapter.h"
#include "adapter/mgpu_adapter10.h"
#include "settings/mgpu_settings.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds an adapter on the private heap for each case, writes the few fields a query reads, and
// compares the answer. Four of the five tests walk a table of cases; the last one asks questions
// that have no kernel adapter or no GPU record behind them. The fixture resets the simulated
// machine first and at the end compares the number of live private-heap blocks with the number at
// the start, so an adapter that is not released fails its test. The stub below is what the first
// test registers as the compositor query.
HRESULT WINAPI CompositionOn(BOOL* enabled) {
    *enabled = TRUE;
    return S_OK;
}

// A multi-GPU adapter as the module makes it: a zero-filled block.
struct Adapter {
    // Placement new puts the object into a private-heap block, so it must go back through Release
    // and not through delete.
    Adapter() { adapter = new (tdn::PrivateHeapAlloc(tdn::kMgpuAdapter10Size)) tdn::MgpuAdapter10(); }
    // The wrapper owns the adapter. Don't copy it: a copy would hold the same pointer and release
    // it a second time.
    ~Adapter() { tdn::MgpuAdapter::Release(adapter); }
    tdn::MgpuAdapter10* operator->() const { return adapter; }
    tdn::MgpuAdapter10* adapter;
};

class AdapterBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        tdnwin32::ResetMachine();
        // Counted after the reset, so only blocks that the test itself leaves behind change the
        // figure.
        heapBlocks_ = tdnwin32::HeapBlocksLive(tdn::PrivateHeap);
    }
    void TearDown() override {
        // A null address means no export, as in the "no export" case below, so the stub does not
        // stay registered.
        tdnwin32::RegisterBuiltinExport("dwmapi.dll", "DwmIsCompositionEnabled", nullptr);
        EXPECT_EQ(tdnwin32::HeapBlocksLive(tdn::PrivateHeap), heapBlocks_);
    }
    SIZE_T heapBlocks_ = 0;
};

TEST_F(AdapterBaseTest, TheCompositorQueryIsLoadedByNameWhenItIsThere) {
    struct Case {
        const char* what;
        bool exportThere;
        bool hideAddDllDirectory;
        bool failLoad;
        HRESULT hr;
    };
    const Case cases[] = {
        {"dwmapi with its export", true, false, false, S_OK},
        {"a system without AddDllDirectory still loads it", true, true, false, S_OK},
        {"no export", false, false, false, E_NOTIMPL},
        {"no dwmapi", true, false, true, E_NOTIMPL},
    };
    for (const Case& c : cases) {
        // Hidden exports and failing loads belong to the machine; without the reset, one case's
        // setting would still hold in the next.
        tdnwin32::ResetMachine();
        tdnwin32::RegisterBuiltinExport("dwmapi.dll", "DwmIsCompositionEnabled",
                                        c.exportThere ? reinterpret_cast<void*>(&CompositionOn) : nullptr);
        if (c.hideAddDllDirectory) tdnwin32::HideExport("kernel32.dll", "AddDllDirectory");
        if (c.failLoad) tdnwin32::FailModuleLoad("dwmapi.dll");
        // Built after the machine is arranged, because construction already loads the module:
        // DwmModule is checked next with no call in between.
        Adapter a;
        EXPECT_EQ(a->DwmModule != nullptr, !c.failLoad) << c.what;
        BOOL enabled = FALSE;
        EXPECT_EQ(a->QueryDwmComposition(&enabled), c.hr) << c.what;
        // With no export the module is loaded but the query has no function to call, so it answers
        // E_NOTIMPL and the value must still read FALSE.
        EXPECT_EQ(enabled, c.hr == S_OK ? TRUE : FALSE) << c.what;
    }
}

TEST_F(AdapterBaseTest, LinkedAcrossTheChipFamilyRules) {
    struct Case {
        const char* what;
        UINT symmetric;
        std::vector<UINT> families;
        UINT revision0;
        int word135;  // -1: no settings (the default applies)
        BOOL linked;
    };
    // Being symmetric is necessary but not enough, since each counted GPU's family matters too.
    // For family 141 at revision 40, word 135 of 1 refuses the link and 0 allows it, while
    // revisions 20 and 255 are linked even with 1.
    const Case cases[] = {
        {"not symmetric", 0, {141, 141}, 20, 1, FALSE},
        {"141 revision 20 with word 135 of 1", 1, {141, 141}, 20, 1, TRUE},
        {"141 revision 20 with word 135 of 0", 1, {141, 141}, 20, 0, TRUE},
        {"141 revision 40 with word 135 of 1", 1, {141, 141}, 40, 1, FALSE},
        {"141 revision 40 with word 135 of 0", 1, {141, 141}, 40, 0, TRUE},
        {"141 revision 255 is not of the newer ones", 1, {141, 141}, 255, 1, TRUE},
        {"143 without settings", 1, {143, 143}, 0, -1, FALSE},
        {"second GPU of family 105", 1, {141, 105}, 20, 1, FALSE},
        {"family 90", 1, {90, 90}, 0, 0, FALSE},
        {"family 100 on the third GPU", 1, {120, 120, 100}, 0, 0, FALSE},
        {"a pair of family 120", 1, {120, 120}, 0, 0, TRUE},
    };
    for (const Case& c : cases) {
        Adapter a;
        a->Symmetric = c.symmetric;
        a->GpuCount = UINT(c.families.size());
        for (size_t g = 0; g < c.families.size(); ++g) a->Info.Gpus[g].ChipFamily = c.families[g];
        // Family 100 is refused when it is counted, so a loop that ran past GpuCount would turn
        // the TRUE rows into FALSE.
        a->Info.Gpus[3].ChipFamily = 100;  // beyond every group here: never read
        a->Info.Gpus[0].ChipRevision = c.revision0;
        if (c.word135 >= 0) {
            // An assertion rather than an expectation, as the next line goes through the pointer
            // that this call fills.
            ASSERT_EQ(tdn::MgpuSettings::Create(nullptr, nullptr, nullptr, &a->Settings), 0) << c.what;
            a->Settings->SetWord(135, UINT(c.word135), tdn::SettingSource::Registry);
        }
        EXPECT_EQ(a->IsLinked(), c.linked) << c.what;
        EXPECT_EQ(a->IsSymmetric(), c.symmetric ? TRUE : FALSE) << c.what;
    }
}

TEST_F(AdapterBaseTest, AsymmetricOnlyOutsideTheSwitchableTopologies) {
    struct Case {
        UINT pair;
        UINT mode;
        BOOL asymmetric;
    };
    // Modes 1 and 2 are what the block parser gives for kinds 3 and 4. They refuse even when the
    // pair field is set, while modes 0 and 3 let it decide.
    const Case cases[] = {{1, 0, TRUE}, {1, 3, TRUE}, {1, 1, FALSE}, {1, 2, FALSE}, {0, 0, FALSE}};
    for (const Case& c : cases) {
        Adapter a;
        a->AsymmetricPair = c.pair;
        a->Config.TopologyMode = c.mode;
        EXPECT_EQ(a->IsAsymmetricMgpu(), c.asymmetric) << c.pair << " " << c.mode;
    }
}

TEST_F(AdapterBaseTest, KernelInterfaceTestsNeedTheValidFlag) {
    struct Case {
        UINT flags;
        UINT version;
        BOOL atLeast2000, atLeast2100;
    };
    // Bit 5 has to be set before the version counts at all: 0x2600 without it fails both tests.
    // The limits are inclusive, so 0x2000 passes the first test and fails the second.
    const Case cases[] = {
        {0, 0x2600, FALSE, FALSE},
        {1u << 5, 0x2600, TRUE, TRUE},
        {1u << 5, 0x2000, TRUE, FALSE},
        {1u << 5, 0x1300, FALSE, FALSE},
    };
    for (const Case& c : cases) {
        Adapter a;
        a->Info.Flags = c.flags;
        a->Info.KmdInterfaceVersion = c.version;
        EXPECT_EQ(tdn::MgpuAdapter::IsKmdInterfaceAtLeast2000(a.adapter), c.atLeast2000) << std::hex << c.version;
        EXPECT_EQ(a->IsKmdInterfaceAtLeast2100(), c.atLeast2100) << std::hex << c.version;
    }
    // The test for 0x2000 takes the adapter as an argument and must accept null, which it answers
    // with FALSE.
    EXPECT_FALSE(tdn::MgpuAdapter::IsKmdInterfaceAtLeast2000(nullptr));
}

TEST_F(AdapterBaseTest, AnswersWithoutAKernelAdapterOrOutsideTheGpuRecords) {
    Adapter a;
    EXPECT_EQ(a->QueryProfileData(0, nullptr), 1);
    EXPECT_EQ(a->ReadProfileData(nullptr), 1);
    // Only the family is written and no GPU count, so the limit being tested is the eight records
    // of the array: index 7 is read, index 8 is refused. 0xFFFFFFFF would slip through a signed
    // comparison as -1.
    a->Info.Gpus[7].ChipFamily = 150;
    EXPECT_TRUE(a->IsChipFamilyAtLeast141(7));
    EXPECT_FALSE(a->IsChipFamilyAtLeast141(8));
    EXPECT_FALSE(a->IsChipFamilyAtLeast141(0xFFFFFFFF));
    a->Info.Flags = 1u << 4;
    EXPECT_TRUE(a->IsLdMode());
}

}  // namespace
