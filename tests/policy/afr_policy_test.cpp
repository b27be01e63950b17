// The alternate-frame policy that kind 1 makes: its class for the running application, its
// frame cycle from the group's weights and the settings, its compatibility bits from the
// profile and the settings, and the answers it gives before any frame.
#include "afr_fixture.h"

#include "core/mgpu_query.h"
#include "settings/mgpu_settings.h"
#include "win32/machine.h"

#include <bitset>

namespace coretest {
namespace {

using tdn::AfrPolicy;

class AfrPolicyTest : public AfrFixture {};

// The class follows the application id; ids without a class of their own take the fence class
// only when settings word 131 asks every application for it; word 129 chooses counting
// semaphores, which id 251 always has.
TEST_F(AfrPolicyTest, TheApplicationIdAndWords129And131ChooseTheClass) {
    Make(2);
    struct Case {
        UINT appId;
        UINT word131, word129;
        UINT afrClass;
        UINT counting;
    };
    const Case cases[] = {
        {0, 1, 1, tdn::AfrClassPlain, 0},
        {7, 1, 2, tdn::AfrClassPlain, 0},
        {7, 2, 1, tdn::AfrClassFenceSyncB, 0},
        {0, 2, 1, tdn::AfrClassFenceSyncB, 0},
        {154, 1, 1, tdn::AfrClassFenceSyncB, 0},
        {320, 1, 1, tdn::AfrClassFenceSyncB, 0},
        {311, 1, 1, tdn::AfrClassFenceSyncB, 0},
        {220, 2, 1, tdn::AfrClassTrackedSet, 0},
        {223, 2, 1, tdn::AfrClassSemaphoreSync, 0},
        {268, 1, 1, tdn::AfrClassFenceSync, 0},
        {270, 1, 1, tdn::AfrClassDualSync, 0},
        {270, 1, 2, tdn::AfrClassDualSync, 1},
        {226, 1, 1, tdn::AfrClassSemaphoreSyncB, 0},
        {299, 2, 2, tdn::AfrClassSemaphoreSyncB, 1},
        {251, 1, 1, tdn::AfrClassSemaphoreSyncB, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "id " << c.appId << ", words 131 " << c.word131 << " 129 " << c.word129);
        Profile(c.appId);
        Word(tdn::MgpuSettings::FenceSyncMode, c.word131);
        Word(tdn::MgpuSettings::SyncKindWord129, c.word129);
        ASSERT_NE(Remake(), nullptr);
        EXPECT_EQ(policy_->AfrClassOf(), c.afrClass);
        EXPECT_STRNE(tdn::AfrClassName(policy_->AfrClassOf()), "?");
        UINT counting = 0;
        if (c.afrClass == tdn::AfrClassSemaphoreSyncB) counting = static_cast<tdn::AfrPolicySemaphoreSyncB*>(policy_)->UseCountingSemaphores;
        if (c.afrClass == tdn::AfrClassDualSync) counting = static_cast<tdn::AfrPolicyDualSync*>(policy_)->UseCountingSemaphores;
        EXPECT_EQ(counting, c.counting);
        if (c.afrClass == tdn::AfrClassTrackedSet) {
            EXPECT_EQ(static_cast<tdn::AfrPolicyTrackedSet*>(policy_)->TrackedSet, nullptr);
        }
        // Whatever the class, the device renders on the adapter's primary GPU first.
        EXPECT_EQ(policy_->CurrentGpu, adapter_->PrimaryGpu);
        EXPECT_EQ(device_->PolicyGpuMask, 1u << adapter_->PrimaryGpu);
        EXPECT_EQ(policy_->SwiftlatchSurfaces, nullptr);
    }
}

// Without memory for the application's class the factory makes a plain AFR policy; without
// memory for that either it makes none.
TEST_F(AfrPolicyTest, AClassWithoutMemoryFallsBackToThePlainPolicy) {
    Make(2);
    Profile(154);
    tdn::MgpuPolicy::Destroy(device_->Policy);
    device_->Policy = nullptr;
    tdnwin32::FailHeapAllocOfSize(sizeof(tdn::AfrPolicyFenceSyncB));
    tdn::MgpuPolicy* fallback = tdn::MgpuPolicy::Create(device_, tdn::kModeAfr);
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(static_cast<AfrPolicy*>(fallback)->AfrClassOf(), tdn::AfrClassPlain);
    EXPECT_EQ(static_cast<AfrPolicy*>(fallback)->FrameCycleLength, 2u);
    tdn::MgpuPolicy::Destroy(fallback);
    tdnwin32::FailHeapAllocOfSize(sizeof(tdn::AfrPolicyFenceSyncB), 0, 2);
    EXPECT_EQ(tdn::MgpuPolicy::Create(device_, tdn::kModeAfr), nullptr);
    tdnwin32::ClearFailures();
}

// The frame cycle from the start GPU's weight and words 94, 95 and 208: never more than the
// four frame slots, a weight of 0 meaning no extra frame and a start GPU outside the group
// meaning GPU 0.
TEST_F(AfrPolicyTest, WeightsAndWords94To208LayOutTheFrameCycle) {
    constexpr UINT kUnset = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        UINT gpus;
        AfrGroup group;
        UINT word94, word95, word208;
        UINT startGpu, extraFrames;
        std::vector<UINT> weights;
        std::vector<std::pair<UINT, UINT>> slots;  // the frame-slot table, four entries
        UINT slotCount, cycle;
    };
    const AfrGroup symmetric;
    const AfrGroup asymmetric = {0, 1, 0, {2, 1, 1, 1}};
    const AfrGroup asymmetricGpu1 = {0, 1, 0, {1, 2, 1, 1}};
    const AfrGroup heavy = {0, 1, 0, {5, 1, 1, 1}};
    const AfrGroup weightless = {0, 1, 0, {0, 1, 1, 1}};
    const AfrGroup unlinked = {0, 0, 0, {2, 1, 1, 1}};
    const AfrGroup four = {1, 0, 0, {2, 1, 1, 1}};
    const AfrGroup threeKind3 = {0, 0, 1, {1, 1, 1, 1}};
    const Case cases[] = {
        {"symmetric pair", 2, symmetric, 0, kUnset, 0, 0, 0, {1, 1, 0, 0}, {{0, 0}, {1, 0}, {0, 0}, {0, 0}}, 2, 2},
        {"asymmetric, weight 2", 2, asymmetric, 0, kUnset, 0, 0, 1, {2, 1, 0, 0}, {{0, 0}, {0, 1}, {1, 0}, {0, 0}}, 3, 3},
        {"asymmetric, start GPU 1 by word 208", 2, asymmetricGpu1, 0, kUnset, 1, 1, 1, {1, 2, 0, 0},
         {{0, 0}, {1, 0}, {1, 1}, {0, 0}}, 3, 3},
        {"word 94 = 5", 2, asymmetric, 5, kUnset, 0, 0, 2, {3, 1, 0, 0}, {{0, 0}, {0, 1}, {0, 2}, {1, 0}}, 4, 4},
        {"word 94 = 1 on weight 2", 2, asymmetric, 1, kUnset, 0, 0, 0, {1, 1, 0, 0}, {{0, 0}, {1, 0}, {0, 0}, {0, 0}}, 2, 2},
        {"word 95 names GPU 1", 2, asymmetric, 0, 1, 0, 1, 1, {1, 2, 0, 0}, {{0, 0}, {1, 0}, {1, 1}, {0, 0}}, 3, 3},
        {"word 95 beyond the group", 2, asymmetric, 0, 2, 0, 0, 1, {2, 1, 0, 0}, {{0, 0}, {0, 1}, {1, 0}, {0, 0}}, 3, 3},
        {"word 208 beyond the group", 2, asymmetric, 0, kUnset, 7, 0, 1, {2, 1, 0, 0}, {{0, 0}, {0, 1}, {1, 0}, {0, 0}}, 3, 3},
        {"weight 0", 2, weightless, 0, kUnset, 0, 0, 0, {1, 1, 0, 0}, {{0, 0}, {1, 0}, {0, 0}, {0, 0}}, 2, 2},
        {"weight 5 kept within four slots", 2, heavy, 0, kUnset, 0, 0, 2, {3, 1, 0, 0}, {{0, 0}, {0, 1}, {0, 2}, {1, 0}}, 4, 4},
        {"no link, no extra frames", 2, unlinked, 0, kUnset, 0, 0, 0, {1, 1, 0, 0}, {{0, 0}, {1, 0}, {0, 0}, {0, 0}}, 2, 2},
        {"four GPUs keep one frame each", 4, four, 0, kUnset, 0, 0, 0, {1, 1, 1, 1}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 4, 4},
        {"three GPUs of link kind 3, word 94 = 3", 3, threeKind3, 3, kUnset, 0, 0, 1, {2, 1, 1, 0},
         {{0, 0}, {0, 1}, {1, 0}, {2, 0}}, 4, 4},
    };
    Make(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adapter_->GpuSlotCount = c.gpus;
        Group(c.group);
        Word(tdn::MgpuSettings::AfrInitWord94, c.word94);
        Word(tdn::MgpuSettings::AfrInitWord95, c.word95);
        Word(tdn::MgpuSettings::HighPerfGpu, c.word208);
        ASSERT_NE(Remake(), nullptr);
        EXPECT_EQ(policy_->StartGpu, c.startGpu);
        EXPECT_EQ(policy_->ConfiguredStartGpu, c.startGpu);
        EXPECT_EQ(policy_->ExtraFrames, c.extraFrames);
        EXPECT_EQ(std::vector<UINT>(policy_->FrameWeights, policy_->FrameWeights + 4), c.weights);
        std::vector<std::pair<UINT, UINT>> slots;
        for (const tdn::AfrFrameSlot& s : policy_->FrameSlotTable) slots.push_back({s.Gpu, s.SubFrame});
        EXPECT_EQ(slots, c.slots);
        EXPECT_EQ(policy_->FrameSlotCount, c.slotCount);
        EXPECT_EQ(policy_->FrameCycleLength, c.cycle);
        EXPECT_EQ(policy_->GetFramesInFlight(), c.cycle - 1);
    }
}

// Each compatibility bit: the profile's property first (1 sets, another value clears, absent
// leaves), then the settings word (1 leaves, 2 sets, another value clears), bit 8 the other way
// round; bit 2 forced on below kernel interface 0x2200, and word 154 told when it ends clear.
TEST_F(AfrPolicyTest, EachCompatibilityBitComesFromTheProfileThenTheSettings) {
    constexpr UINT kAbsent = 0xFFFFFFFFu;
    struct Case {
        UINT bit, property, word;
        UINT propertyValue, wordValue;
        bool kmd2200;
        bool set;
    };
    const Case cases[] = {
        {0, 5, 78, kAbsent, 1, true, false},   {0, 5, 78, 1, 1, true, true},     {0, 5, 78, 1, 0, true, false},
        {0, 5, 78, 0, 2, true, true},          {0, 5, 78, 7, 1, true, false},    {1, 6, 79, kAbsent, 2, true, true},
        {3, 11, 81, 1, 1, true, true},         {4, 12, 93, 1, 3, true, false},   {5, 18, 28, kAbsent, 2, true, true},
        {6, 35, 109, 1, 1, true, true},        {7, 36, 25, 1, 1, true, true},    {7, 36, 25, kAbsent, 2, true, true},
        {9, 80, 121, 1, 1, true, true},        {10, 95, 128, kAbsent, 2, true, true},
        {2, 99, 90, kAbsent, 1, true, true},   {2, 99, 90, 0, 1, true, false},   {2, 99, 90, kAbsent, 0, true, false},
        {2, 99, 90, 0, 1, false, true},        {2, 99, 90, 1, 0, false, true},
        {8, 55, 136, kAbsent, 2, true, false}, {8, 55, 136, kAbsent, 0, true, true}, {8, 55, 136, kAbsent, 1, true, false},
        {8, 55, 136, 1, 1, true, false},       {8, 55, 136, 0, 1, true, true},   {8, 55, 136, 0, 2, true, false},
        {8, 55, 136, 1, 0, true, true},
    };
    Make(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bit " << c.bit << ", property " << c.propertyValue << ", word " << c.wordValue
                                        << (c.kmd2200 ? "" : ", old kernel interface"));
        std::vector<std::pair<UINT, UINT>> properties;
        if (c.propertyValue != kAbsent) properties.push_back({c.property, c.propertyValue});
        Profile(1, properties);
        Word(c.word, c.wordValue);
        Word(tdn::MgpuSettings::EpMtPresentQueueFlags, 1);
        device_->KmdAtLeast2200 = c.kmd2200 ? TRUE : FALSE;
        ASSERT_NE(Remake(), nullptr);
        EXPECT_EQ((policy_->AfrCompatFlags >> c.bit) & 1u, c.set ? 1u : 0u);
        const bool windowed = !(policy_->AfrCompatFlags & tdn::kAfrCompatNoWindowedAfr);
        EXPECT_EQ(policy_->IsAfrEnabled(), windowed ? 1u : 0u);
        EXPECT_EQ(device_->SettingsWord(tdn::MgpuSettings::EpMtPresentQueueFlags), windowed ? 5u : 1u);
        // The word goes back to its default for the next row.
        const tdn::SettingsWordInfo* info = tdn::FindSettingsWordInfo(c.word);
        ASSERT_NE(info, nullptr);
        Word(c.word, info->Default);
    }
}

// Queries the device core asks: the AFR GPU count of a resource only while AFR is in force,
// the symmetric flag of the group, flushes and copy engines.
TEST_F(AfrPolicyTest, SmallAnswersFollowTheStateAndTheGroup) {
    Make(4);
    TestResource* r = Texture(0x1);
    r->GpuMask = 0xB;
    EXPECT_EQ(policy_->GetResourceGpuCount(r), 1u);
    policy_->AfrState |= tdn::kAfrStateInForce;
    EXPECT_EQ(policy_->GetResourceGpuCount(r), 3u);
    EXPECT_EQ(policy_->IsSymmetricGroup(), TRUE);
    EXPECT_EQ(policy_->TracksPrimaryFlipChain(), TRUE);
    EXPECT_EQ(policy_->FlushAfterSharedWrite(), TRUE);
    policy_->AfrState |= tdn::kAfrStateSharedFallback;
    EXPECT_EQ(policy_->FlushAfterSharedWrite(), FALSE);

    // A flush reaches the active GPUs, or the work mask while presenting full screen.
    device_->ActiveGpuMask = 0xF;
    policy_->SetRenderMask(0x4);
    EXPECT_EQ(policy_->GetFlushGpuMask(0, 0), 0xFu);
    policy_->PresentFlags |= 1u;
    EXPECT_EQ(policy_->GetFlushGpuMask(0, 0), 0x4u);

    // Copy engines: every GPU while word 117 asks; else GPU 1 alone by word 222, or as the
    // start GPU of extra frames, and the GPUs of chip family 110 and later.
    struct Case {
        UINT word117, word222, startGpu, extraFrames, family;
        UINT gpus;  // the GPUs that need one
    };
    const Case cases[] = {{1, 0, 0, 0, 100, 0xF}, {0, 1, 0, 0, 100, 0x2}, {0, 0, 0, 0, 100, 0x0},
                          {0, 0, 1, 1, 100, 0x2}, {0, 0, 1, 0, 100, 0x0}, {0, 0, 0, 0, 110, 0xE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "word 117 " << c.word117 << ", word 222 " << c.word222 << ", start GPU "
                                        << c.startGpu << " with " << c.extraFrames << " extra, family " << c.family);
        Word(tdn::MgpuSettings::CopyEngineNeedWord117, c.word117);
        Word(tdn::MgpuSettings::ClassifyWord222, c.word222);
        for (UINT g = 0; g < 4; ++g) adapter_->Info.Gpus[g].ChipFamily = c.family;
        policy_->StartGpu = c.startGpu;
        policy_->ExtraFrames = c.extraFrames;
        UINT gpus = 0;
        for (UINT g = 0; g < 4; ++g) gpus |= policy_->NeedsCopyEngine(g) << g;
        EXPECT_EQ(gpus, c.gpus);
    }
}

}  // namespace
}  // namespace coretest
