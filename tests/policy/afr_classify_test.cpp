// The AFR policy's classification of new resources: the application's rules and the registry
// overrides as rows (a description in, the record's words out), the transfer path, the present
// pair, the GPUs made later, the extra allocations, the reference key, the shared-resource and
// two-output fallbacks to GPU 0 and the frame-table escapes the kernel driver received.
#include "afr_fixture.h"

#include "base/byte_fields.h"
#include "simkmd/simkmd.h"
#include "win32/machine.h"

#include <cstring>
#include <vector>

namespace coretest {
namespace {

using tdn::MgpuSettings;

// FrameTableEscapes uses this code to pick the frame-table requests out of the log, and the packet
// test expects it as the word at byte offset 84.
constexpr UINT kEscapeFrameTables = 0x3007703;
constexpr UINT kPresentPrimary = tdn::kResPresent | tdn::kResPrimary;
// Bits 31, 12 and 11 are set. A case can therefore show bit 11 or 12 being cleared without a rule
// having set it first.
constexpr UINT kDefaultPolicy = 0x80001800u;  // what a resource without rules starts from
// Bit 0 of the policy word. It is kept out of the default because the description, the settings
// and the group decide it.
constexpr UINT kTransferPath = 1u << 0;

// The record's three policy words in the order WordsOf copies them, so the rows of a table can be
// written as {policy, sync, fence}.
struct Words {
    UINT policy, sync, fence;
};

class AfrClassifyTest : public AfrFixture {
protected:
    // The factory's AFR policy on a group that is not symmetric, with a profile of no rules.
    void Make(UINT gpus, const std::map<UINT, UINT>& words = {}) {
        AfrGroup group;
        // Class 25 has no effect off a symmetric group, so the tests start from 0 and a case that
        // needs symmetry sets it on the adapter after Make.
        group.symmetric = 0;
        AfrFixture::Make(gpus, words, group);
        // A fatal assertion inside the fixture's Make returns from that function alone. Without
        // this check Profile would run on a half-built device, and the callers repeat the check
        // for the same reason.
        if (HasFatalFailure()) return;
        Profile(0);
    }

    // The device and the machine gone, for the next case of a table.
    void Finish() {
        // The order matters: resources are destroyed through the device, so they go while it still
        // exists, and the machine goes last. The state block pointer is set back to saved_ before
        // the device is torn down.
        ReleaseResources();
        if (device_) device_->CurrentStateBlock = saved_;
        TearDownInitialisedDevice();
        TearDownMachine();
    }

    // Calls the policy directly, without creating a resource. The record starts zeroed, so a field
    // the policy leaves alone reads as 0. The policy itself can still change: a present surface
    // moves the reference key and a shared resource can move the device to GPU 0.
    tdn::ResourcePolicyRecord Classify(const tdn::MgpuResourceDesc& desc) {
        tdn::ResourcePolicyRecord record = {};
        policy_->ClassifyResource(&desc, &record);
        return record;
    }
    static Words WordsOf(const tdn::ResourcePolicyRecord& r) { return {r.PolicyWords[0], r.PolicyWords[1], r.PolicyWords[2]}; }

    // The height stays 16 and only the width varies, which the size-placement and reference-key
    // cases rely on.
    static tdn::MgpuResourceDesc Texture(UINT properties = 0, UINT usage = tdn::kUsageDefault, UINT width = 32) {
        return Describe(3, kTextureFormat, width, 16, usage, properties);
    }
    // The source id is the output the primary belongs to. Slices and extra property bits are
    // parameters because both affect how much the surface adds to the policy's primary count.
    static tdn::MgpuResourceDesc Primary(UINT source, UINT arraySize = 1, UINT extra = 0) {
        tdn::MgpuResourceDesc d = Describe(3, kTextureFormat, 64, 32, tdn::kUsageDefault, kPresentPrimary | extra);
        d.VidPnSourceId = source;
        d.ArraySize = arraySize;
        return d;
    }

    // A resource made through the core, so that its destruction reaches the policy.
    TestResource* Create(const tdn::MgpuResourceDesc& desc) {
        TestResource* r = TestResource::Make(desc);
        // ASSERT_NE needs a function returning void, so a failure here is recorded and null is
        // returned; callers that use the pointer assert on it themselves.
        EXPECT_NE(r, nullptr);
        if (!r) return nullptr;
        EXPECT_EQ(r->Init(device_, &desc, nullptr), 0u);
        // Listed so that ReleaseResources can destroy whatever a test leaves alive.
        resources_.push_back(r);
        return r;
    }
    // The resource must have come from Create and still be listed: erasing the end iterator that
    // find returns for an unknown pointer is undefined. Taking it off the list keeps
    // ReleaseResources from destroying it a second time.
    void Destroy(TestResource* r) {
        r->Destroy(device_);
        resources_.erase(std::find(resources_.begin(), resources_.end(), r));
    }

    // Returns copies in the order they were logged, so the result outlives a later ClearLog and
    // escapes with other codes do not disturb the counts.
    static std::vector<simkmd::EscapeRecord> FrameTableEscapes() {
        std::vector<simkmd::EscapeRecord> out;
        for (const simkmd::EscapeRecord& e : simkmd::Escapes()) {
            if (e.code == kEscapeFrameTables) out.push_back(e);
        }
        return out;
    }

};

// One row of the rule table. In a rule entry the first number is the class and the last its value,
// so {20, 0, 13} is class 20 with value 13.
struct RuleCase {
    const char* name;
    std::vector<tdn::RuleEntry> rules;
    UINT properties, usage;
    // Settings words by index, handed to Make so that they are in place before the policy is used.
    std::map<UINT, UINT> words;
    bool symmetric, extraFrames;
    // Whole words are compared, not single bits, so a rule that also touches a bit outside its own
    // fails the case.
    Words expected;
    UINT placement;
};

// Each rule class's effect, and the conditions under which it has none.
TEST_F(AfrClassifyTest, EachRuleClassSetsItsBitsOnlyUnderItsCondition) {
    // 0x80001801: the default plus the transfer path, which a plain two-GPU texture gets.
    const UINT p = kDefaultPolicy | kTransferPath;
    const UINT dyn = tdn::kUsageDynamic, def = tdn::kUsageDefault;
    const UINT fenceSync2 = MgpuSettings::FenceSyncMode;
    // Some values traced. Class 20 keeps three bits: 13 is 1101, its low bits 101 give 5, placed
    // at bit 23. Class 43 with 6 gives 6 << 19 plus bit 18, 0x340000. Class 4 sets bit 9 and
    // clears 10 and 11, so 0x80001801 becomes 0x80001201. Class 47 with 0 yields 0x3F and classes
    // 50 and 52 then change nothing; with 1 they write their fields, 5 | 3 << 7 = 0x185.
    const RuleCase cases[] = {
        {"no rule", {}, 0, def, {}, false, false, {p, 0, 0}, 0},
        {"class 0 places on the resource's own mask", {{0, 0, 1}}, 0, def, {}, false, false, {p, 0, 0}, 1},
        {"class 0 skips a primary", {{0, 0, 1}}, tdn::kResPrimary, def, {}, false, false, {p, 0, 0}, 0},
        {"class 5 takes the value's bit 0", {{5, 0, 3}}, 0, def, {}, false, false, {p | 2, 0, 0}, 0},
        {"class 9 without extra frames", {{9, 0, 1}}, 0, def, {}, false, false, {p, 0, 0}, 0},
        {"class 9 with extra frames", {{9, 0, 1}}, 0, def, {}, false, true, {p | 1u << 7, 0, 0}, 0},
        {"class 19 for usage 4", {{19, 0, 1}}, 0, 4, {}, false, false, {p | 1u << 22, 0, 0}, 0},
        {"class 19 for another usage", {{19, 0, 1}}, 0, def, {}, false, false, {p, 0, 0}, 0},
        {"class 25 off a symmetric group", {{25, 0, 1}}, 0, def, {}, false, false, {p, 0, 0}, 0},
        // Frames copied to every GPU leave the transfer path, and the present bits turn to 11.
        {"class 25, fence mode 1", {{25, 0, 1}}, 0, def, {}, true, false, {0xC0001800u, 0, 0}, 0},
        {"class 25, fence mode 2", {{25, 0, 1}}, 0, def, {{fenceSync2, 2}}, true, false, {p, 1u << 25, 0x3F}, 0},
        {"class 25 skips a primary", {{25, 0, 1}}, tdn::kResPrimary, def, {}, true, false, {p, 0, 0}, 0},
        {"class 4 clears 10 and 11", {{11, 0, 1}, {4, 0, 1}}, 0, def, {}, false, false, {(p | 1u << 9) & ~0xC00u, 0, 0}, 0},
        {"class 13 clears the stamps", {{5, 0, 1}, {6, 0, 1}, {13, 0, 1}}, 0, def, {}, false, false, {p, 0, 0}, 0},
        {"class 20 writes three bits", {{20, 0, 13}}, 0, def, {}, false, false, {p | 5u << 23, 0, 0}, 0},
        {"class 20 while word 86 is set", {{20, 0, 5}}, 0, def, {{MgpuSettings::ResourceRuleWord86, 1}}, false, false, {p, 0, 0}, 0},
        {"class 23 is set only by 1", {{23, 0, 3}}, 0, def, {}, false, false, {p & ~(1u << 12), 0, 0}, 0},
        {"class 28 needs bit 28", {{28, 0, 1}}, 0, def, {}, false, false, {p, 0, 0}, 0},
        {"class 28 after class 24", {{24, 0, 1}, {28, 0, 1}}, 0, def, {}, false, false, {p | 3u << 28, 0, 0}, 0},
        {"class 43 sets bit 18 beside its field", {{43, 0, 6}}, 0, def, {}, false, false, {p, 6u << 19 | 1u << 18, 0}, 0},
        {"class 47 with 0 still sets every fence operation", {{47, 0, 0}, {50, 0, 5}, {52, 0, 3}}, 0, def, {}, false, false,
         {p, 0, 0x3F}, 0},
        {"class 47 with 1, then 50 and 52", {{47, 0, 1}, {50, 0, 5}, {52, 0, 3}}, 0, def, {}, false, false,
         {p, 1u << 25, 5 | 3u << 7}, 0},
        {"class 51 for a dynamic resource", {{51, 0, 1}}, 0, dyn, {}, false, false, {p, 0, 1u << 6}, 0},
        {"class 51 for a default one", {{51, 0, 1}}, 0, def, {}, false, false, {p, 0, 0}, 0},
    };
    // Every case gets a new machine and device, because rules, settings and policy state would
    // otherwise carry over into the next row.
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        Make(2, c.words);
        if (HasFatalFailure()) return;
        // Set after Make, which always builds the group as not symmetric.
        adapter_->Symmetric = c.symmetric ? 1 : 0;
        policy_->ExtraFrames = c.extraFrames ? 1 : 0;
        AddRules(c.rules);
        const tdn::ResourcePolicyRecord r = Classify(Texture(c.properties, c.usage));
        const Words w = WordsOf(r);
        EXPECT_EQ(w.policy, c.expected.policy);
        EXPECT_EQ(w.sync, c.expected.sync);
        EXPECT_EQ(w.fence, c.expected.fence);
        EXPECT_EQ(r.PlacementKind, c.placement);
        Finish();
    }
}

// Three layers are checked in order of strength: rules first, then profile property 7, then the
// settings words. A row that sets two layers shows which one wins.
TEST_F(AfrClassifyTest, ProfilePropertySevenAndTheOverridesActAfterTheRules) {
    struct Case {
        const char* name;
        std::vector<tdn::RuleEntry> rules;
        UINT property7;  // 0: absent
        std::map<UINT, UINT> words;
        UINT width;
        // Expected policy, sync and fence words after all layers have acted, again compared whole.
        Words expected;
        UINT placement;
        // Expected count in the policy, not a field of the record; as each case has a new policy
        // it is 0 or 1.
        INT partialViewports;
    };
    const UINT p = kDefaultPolicy | kTransferPath;
    // Word 80 at 1 leaves property 7 in charge, so its 2 keeps bit 14 clear, while word 80 at 2
    // sets the bit regardless. Word 100 at 2 beats 98 and 99: bit 9 is set, 10 and 11 are cleared,
    // giving 0x80001201. Word 134 keeps three bits, so 13 becomes 5 at bit 7, 0x280. For
    // placement, width 32 lies within 16 to 64 and is placed, 128 is not; without an upper bound
    // even a width under the minimum of 64 is placed.
    const Case cases[] = {
        {"property 7 = 1", {}, 1, {}, 32, {p | 1u << 14, 0, 0}, 0, 0},
        {"property 7 = 2 clears", {}, 2, {{MgpuSettings::ResPolicyBit14Mode, 1}}, 32, {p, 0, 0}, 0, 0},
        {"word 80 = 2 over property 7 = 2", {}, 2, {{MgpuSettings::ResPolicyBit14Mode, 2}}, 32, {p | 1u << 14, 0, 0}, 0, 0},
        {"word 100 = 2 over 98 and 99 = 2",
         {},
         0,
         {{MgpuSettings::ResPolicyBit10Mode, 2}, {MgpuSettings::ResPolicyBit11Mode, 2}, {MgpuSettings::ResPolicyBit9Mode, 2}},
         32,
         {(p | 1u << 9) & ~0xC00u, 0, 0},
         0,
         0},
        {"word 98 = 2 alone", {}, 0, {{MgpuSettings::ResPolicyBit10Mode, 2}}, 32, {p | 1u << 10, 0, 0}, 0, 0},
        {"word 101 = 0 clears bit 12", {}, 0, {{MgpuSettings::ResPolicyBit12Mode, 0}}, 32, {p & ~(1u << 12), 0, 0}, 0, 0},
        {"word 82 = 0 over rule 5", {{5, 0, 1}}, 0, {{MgpuSettings::ResPolicyBit1Mode, 0}}, 32, {p, 0, 0}, 0, 0},
        {"word 88 = 2: never transferred, bit 13 copies it", {}, 0, {{MgpuSettings::ResPolicyBit4Mode, 2}}, 32,
         {p | 1u << 4 | 1u << 13, 0, 0}, 0, 0},
        {"word 89 = 1", {}, 0, {{MgpuSettings::ResPolicyBit5Force, 1}}, 32, {p | 1u << 5, 0, 0}, 0, 0},
        {"word 92 = 1 over rule 8", {{8, 0, 1}}, 0, {{MgpuSettings::ResPolicyBit6Clear, 1}}, 32, {p, 0, 0}, 0, 0},
        {"word 134 sets the distance", {}, 0, {{MgpuSettings::ResFenceDistance, 13}}, 32, {p, 0, 5u << 7}, 0, 0},
        {"word 85 = 2 counts a partial-viewport resource", {}, 0, {{MgpuSettings::ResSyncBit1Mode, 2}}, 32, {p, 2, 0}, 0, 1},
        {"placement by size, width inside",
         {},
         0,
         {{MgpuSettings::ResPlacementBySize, 1}, {MgpuSettings::ResPlacementMinWidth, 16}, {MgpuSettings::ResPlacementMaxWidth, 64}},
         32,
         {p, 0, 0},
         1,
         0},
        {"placement by size, any width below an upper bound of 0",
         {},
         0,
         {{MgpuSettings::ResPlacementBySize, 1}, {MgpuSettings::ResPlacementMinWidth, 64}, {MgpuSettings::ResPlacementMinHeight, 64}},
         32,
         {p, 0, 0},
         1,
         0},
        {"placement by size, width outside",
         {},
         0,
         {{MgpuSettings::ResPlacementBySize, 1}, {MgpuSettings::ResPlacementMinWidth, 16}, {MgpuSettings::ResPlacementMaxWidth, 64}},
         128,
         {p, 0, 0},
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(2, c.words);
        if (HasFatalFailure()) return;
        // A value of 0 means the row has no property 7, so the empty profile from Make stays.
        if (c.property7) Profile(0, {{7, c.property7}});
        AddRules(c.rules);
        const tdn::ResourcePolicyRecord r = Classify(Texture(0, tdn::kUsageDefault, c.width));
        const Words w = WordsOf(r);
        EXPECT_EQ(w.policy, c.expected.policy);
        EXPECT_EQ(w.sync, c.expected.sync);
        EXPECT_EQ(w.fence, c.expected.fence);
        EXPECT_EQ(r.PlacementKind, c.placement);
        EXPECT_EQ(policy_->PartialViewportResourceCount, c.partialViewports);
        Finish();
    }
}

// The transfer-path bit and the present pair, by description, settings and group.
TEST_F(AfrClassifyTest, TransferPathAndPresentPairFollowTheDescription) {
    // Unlike the tables above, a row states just two bits of the policy word, bit 0 for the
    // transfer path and bit 17 for the present pair, so rules and settings that change other bits
    // can be used freely.
    struct Case {
        const char* name;
        UINT gpus, properties, properties2, xferType;
        INT format;
        std::vector<tdn::RuleEntry> rules;
        std::map<UINT, UINT> words;
        bool windowedAfr, linkKind3;
        bool transferPath, presentPair;
    };
    const UINT rt = tdn::kResRenderTarget, shared = tdn::kResShared, present = tdn::kResPresent;
    const INT fmt = kTextureFormat;
    // Neighbouring rows mostly differ in one input, so the pair shows what that input does. An
    // XferType of 2 takes the path from a texture, yet with word 104 a present primary keeps it.
    // On four GPUs a class 23 rule gives a primary the path and word 102 takes it away again. Bit
    // 27 or word 226 asks for the pair; a shared and opened target, format 23, word 222 at 0 or a
    // primary refuses it.
    const Case cases[] = {
        {"a texture", 2, 0, 0, 0, fmt, {}, {}, false, false, true, false},
        {"no transfer path asked", 2, 0, 0, 2, fmt, {}, {}, false, false, false, false},
        {"a primary present surface", 2, kPresentPrimary, 0, 0, fmt, {}, {}, false, false, false, false},
        {"the same with word 104", 2, kPresentPrimary, 0, 0, fmt, {}, {{MgpuSettings::ClassifyWord104, 1}}, false, false, true, false},
        {"the same with word 104 and no path asked", 2, kPresentPrimary, 0, 2, fmt, {}, {{MgpuSettings::ClassifyWord104, 1}},
         false, false, true, false},
        {"the same on link kind 3", 2, kPresentPrimary, 0, 0, fmt, {}, {}, false, true, true, false},
        {"a flip chain", 2, 0, 1u << 5, 0, fmt, {}, {}, false, false, false, false},
        {"a windowed present surface without windowed AFR", 2, present, 0, 0, fmt, {}, {}, false, false, true, false},
        {"a windowed present surface under windowed AFR", 2, present, 0, 0, fmt, {}, {}, true, false, false, false},
        {"bits 3, 5, 9, 16 and 23 together", 2, 0x8 | rt | tdn::kResOpened | shared | (1u << 23), 0, 0, fmt, {}, {}, false, false,
         false, false},
        {"a primary on four GPUs with bit 12 from a rule", 4, kPresentPrimary, 0, 0, fmt, {{23, 0, 1}}, {}, false, false, true,
         false},
        {"the same with word 102", 4, kPresentPrimary, 0, 0, fmt, {{23, 0, 1}}, {{MgpuSettings::AfrResourceWord102, 1}}, false,
         false, false, false},
        {"a render target asking for the pair", 2, rt | (1u << 27), 0, 0, fmt, {}, {}, false, false, true, true},
        {"a render target, word 226 = 1", 2, rt, 0, 0, fmt, {}, {{MgpuSettings::ClassifyWord226, 1}}, false, false, true, true},
        {"a shared render target, word 226 = 1", 2, rt | shared | tdn::kResOpened, 0, 0, fmt, {}, {{MgpuSettings::ClassifyWord226, 1}},
         false, false, true, false},
        {"format 23 never pairs", 2, rt | (1u << 27), 0, 0, 23, {}, {}, false, false, true, false},
        {"word 222 = 0 never pairs", 2, rt | (1u << 27), 0, 0, fmt, {}, {{MgpuSettings::ClassifyWord222, 0}}, false, false, true,
         false},
        {"a primary render target never pairs", 2, rt | kPresentPrimary | (1u << 27), 0, 0, fmt, {}, {}, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.gpus, c.words);
        if (HasFatalFailure()) return;
        AddRules(c.rules);
        // The flag is a negative one: clearing it allows windowed AFR. Both branches write it, so
        // a row does not depend on the state the fixture left.
        if (c.windowedAfr) policy_->AfrCompatFlags &= ~tdn::kAfrCompatNoWindowedAfr;
        else policy_->AfrCompatFlags |= tdn::kAfrCompatNoWindowedAfr;
        adapter_->LinkKind3 = c.linkKind3 ? 1 : 0;
        tdn::MgpuResourceDesc d = Texture(c.properties);
        d.Format = c.format;
        // The second set of properties goes into ResourceFlags, where bit 5 marks the flip chain
        // of the table.
        d.ResourceFlags = c.properties2;
        d.XferType = c.xferType;
        const tdn::ResourcePolicyRecord r = Classify(d);
        EXPECT_EQ((r.PolicyWords[0] & kTransferPath) != 0, c.transferPath);
        EXPECT_EQ((r.PolicyWords[0] & (1u << 17)) != 0, c.presentPair);
        Finish();
    }
}

// The mask and the pending mask split the group: in each row they share no bit and together give
// 3, both GPUs. A GPU left out of the first must appear in the second.
TEST_F(AfrClassifyTest, GpusLeftForLaterAndExtraAllocations) {
    struct Case {
        const char* name;
        // The device's active GPUs as a mask: 1 is GPU 0 alone, 3 is both.
        UINT properties, properties2, active;
        std::map<UINT, UINT> words;
        UINT mask, pending, extra;
    };
    const UINT shared = tdn::kResShared | tdn::kResOpened;
    // With GPU 0 alone active, the mask is 1 and GPU 1 waits as pending mask 2. Bits 18 and 22
    // together give the same split although both GPUs are active; bit 18 alone does not. A flip
    // chain asks for extra allocations 3, or 1 when word 70 is 0. A shared texture with bit 3 of
    // the flags needs bit 7 as well, unless it is a present primary.
    const Case cases[] = {
        {"every GPU active", 0, 0, 3, {}, 3, 0, 0},
        {"GPU 1 not active yet", 0, 0, 1, {}, 1, 2, 0},
        {"bits 18 and 22 leave every GPU but GPU 0 for later", tdn::kResHasPending | tdn::kResPendingKeep22, 0, 3, {}, 1, 2, 0},
        {"bit 18 alone does not", tdn::kResHasPending, 0, 3, {}, 3, 0, 0},
        {"a flip chain", 0, 1u << 5, 3, {}, 3, 0, 3},
        {"a flip chain with word 70 = 0", 0, 1u << 5, 3, {{MgpuSettings::AfrClassifyWord70, 0}}, 3, 0, 1},
        {"a shared primary with several allocations", shared | kPresentPrimary, 1u << 3, 3, {}, 3, 0, 3},
        {"a shared texture with several allocations, shared under AFR", shared, (1u << 3) | (1u << 7), 3, {}, 3, 0, 3},
        {"a shared texture with several allocations only", shared, 1u << 3, 3, {}, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(2, c.words);
        if (HasFatalFailure()) return;
        device_->ActiveGpuMask = c.active;
        tdn::MgpuResourceDesc d = Texture(c.properties);
        d.ResourceFlags = c.properties2;
        const tdn::ResourcePolicyRecord r = Classify(d);
        EXPECT_EQ(r.GpuMask, c.mask);
        EXPECT_EQ(r.PendingGpuMask, c.pending);
        EXPECT_EQ(r.ExtraAllocations, c.extra);
        // Both GPUs are active again before the device is torn down, whatever mask the case used.
        device_->ActiveGpuMask = 3;
        Finish();
    }
}

// A present surface's key is what rules written against the reference compare with; a surface
// turned by 90 degrees gives its height as the reference width.
TEST_F(AfrClassifyTest, RulesAgainstTheReferenceFollowTheLastPresentSurface) {
    Make(2);
    ASSERT_FALSE(HasFatalFailure());
    // This rule is compared with the key of the last present surface, so it has no fixed size of
    // its own.
    AddRules({{5, 0, 1}}, tdn::kRuleReference);
    // Bit 1 is the one class 5 sets. The probes are not present surfaces, so asking does not move
    // the reference, and their height stays 16, so the width decides the answer.
    auto stamped = [&](UINT width) { return (Classify(Texture(0, tdn::kUsageDefault, width)).PolicyWords[0] & 2u) != 0; };
    tdn::MgpuResourceDesc surface = Describe(3, kTextureFormat, 640, 480, tdn::kUsageDefault, tdn::kResPresent);
    Classify(surface);
    EXPECT_TRUE(stamped(640));
    EXPECT_FALSE(stamped(480));
    // The same 640 by 480 surface now gives 480 as its reference width, which swaps the two
    // answers.
    surface.Rotation = 2;
    Classify(surface);
    EXPECT_TRUE(stamped(480));
    EXPECT_FALSE(stamped(640));
    // A surface that is not presented leaves the reference alone.
    Classify(Describe(3, kTextureFormat, 1024, 480));
    // Had the 1024 wide surface become the reference, a width of 480 would no longer match.
    EXPECT_TRUE(stamped(480));
}

// The fallback is a side effect of classification, so the record is ignored and the policy's state
// is checked instead.
TEST_F(AfrClassifyTest, ASharedResourceKeepsTheDeviceOnGpu0ForGood) {
    struct Case {
        const char* name;
        UINT properties, topology;
        bool asymmetric, beforeWindows8, fallback;
    };
    const UINT sharedPresent = tdn::kResShared | tdn::kResPresent;
    // The first row falls back; those after it change one condition at a time: opened instead of
    // created, a switchable or asymmetric pair, or a present surface, which falls back just before
    // Windows 8.
    const Case cases[] = {
        {"a shared texture", tdn::kResShared, tdn::kTopologyModeLinked, false, false, true},
        {"an opened shared texture", tdn::kResShared | tdn::kResOpened, tdn::kTopologyModeLinked, false, false, false},
        {"a shared texture of a switchable pair", tdn::kResShared, tdn::kTopologyModeDynamicOb, false, false, false},
        {"a shared texture of an asymmetric pair", tdn::kResShared, tdn::kTopologyModeLinked, true, false, false},
        {"a shared present surface on Windows 8 or later", sharedPresent, tdn::kTopologyModeLinked, false, false, false},
        {"a shared present surface before Windows 8", sharedPresent, tdn::kTopologyModeLinked, false, true, true},
        {"a texture", 0, tdn::kTopologyModeLinked, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(2);
        if (HasFatalFailure()) return;
        // Version 6.1 is Windows 7; Windows 8 starts at 6.2. It is set after Make, so the case
        // passes only if the policy does not rely on a version read earlier.
        if (c.beforeWindows8) tdnwin32::SetWindowsVersion(6, 1, 7601);
        adapter_->Config.TopologyMode = c.topology;
        adapter_->AsymmetricPair = c.asymmetric ? 1 : 0;
        // Starting on GPU 1 with mask 2 and a decided transfer method makes each effect of the
        // fallback visible; from GPU 0 with mask 1 the move could not be told from no move.
        policy_->CurrentGpu = 1;
        policy_->SetRenderMask(2);
        policy_->AfrTransferMethod = tdn::kAfrTransferDirectSw;
        Classify(Texture(c.properties));
        EXPECT_EQ((policy_->AfrState & tdn::kAfrStateSharedFallback) != 0, c.fallback);
        // Staying on GPU 0 the frames no longer go between GPUs: the method is given up.
        EXPECT_EQ(policy_->AfrTransferMethod == tdn::kAfrTransferUndecided, c.fallback);
        EXPECT_EQ(policy_->CurrentGpu, c.fallback ? 0u : 1u);
        EXPECT_EQ(policy_->GpuMask, c.fallback ? 1u : 2u);
        if (c.fallback) {
            // The next plain texture changes nothing back.
            Classify(Texture());
            EXPECT_NE(policy_->AfrState & tdn::kAfrStateSharedFallback, 0u);
        }
        // Teardown runs in linked mode, whatever topology the case set.
        adapter_->Config.TopologyMode = tdn::kTopologyModeLinked;
        Finish();
    }
}

// Primaries of two outputs keep the device on GPU 0 until the last primary goes; the count
// loses what each surface added, never going below zero.
TEST_F(AfrClassifyTest, PrimariesOnTwoOutputsGoToGpu0UntilTheLastGoes) {
    // The count goes 2 for the first surface, 3 with the second, stays 3 through the foreign one,
    // then drops to 1 and to 0 as the two are destroyed.
    Make(2);
    ASSERT_FALSE(HasFatalFailure());
    // Off GPU 0 at first, so that the move caused by the second output can be seen.
    policy_->CurrentGpu = 1;
    policy_->SetRenderMask(2);
    // Two slices of two levels each: the count takes the slices.
    tdn::MgpuResourceDesc levels = Primary(0, 2);
    // The surface now has four subresources, yet it must add 2 to the count, not 4.
    levels.MipLevels = 2;
    TestResource* first = Create(levels);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(policy_->PrimarySurfaceCount, 2u);
    EXPECT_EQ(policy_->PrimarySourceId, 0u);
    // Bit 1 of PresentFlags tells that primaries on more than one output exist; a single output
    // leaves it clear and the device stays on GPU 1.
    EXPECT_EQ(policy_->PresentFlags & 2u, 0u);
    EXPECT_EQ(policy_->CurrentGpu, 1u);
    // Two slices counted as one primary, on the second output.
    TestResource* second = Create(Primary(1, 2, 1u << 29));
    ASSERT_NE(second, nullptr);
    // Bit 29 makes the two slices count as one, so 2 + 1 = 3.
    EXPECT_EQ(policy_->PrimarySurfaceCount, 3u);
    EXPECT_NE(policy_->PresentFlags & 2u, 0u);
    EXPECT_EQ(policy_->CurrentGpu, 0u);
    EXPECT_EQ(policy_->GpuMask, 1u);
    // Not one of the device's primaries: left out of the count.
    TestResource* foreign = Create(Primary(1, 1, tdn::kResForeignPresent));
    EXPECT_EQ(policy_->PrimarySurfaceCount, 3u);
    Destroy(foreign);
    // Destruction must apply the same exclusion as creation, or the count would lose a primary it
    // never added.
    EXPECT_EQ(policy_->PrimarySurfaceCount, 3u);
    Destroy(first);
    EXPECT_EQ(policy_->PrimarySurfaceCount, 1u);
    // One output is left now, but the flag holds until the count reaches 0.
    EXPECT_NE(policy_->PresentFlags & 2u, 0u);
    // A value other than 0, so that the reset by the last primary's destruction can be seen.
    policy_->LogoRow = 5;
    Destroy(second);
    EXPECT_EQ(policy_->PrimarySurfaceCount, 0u);
    EXPECT_EQ(policy_->PresentFlags & 2u, 0u);
    EXPECT_EQ(policy_->LogoRow, 0u);
}

// The policy keeps raw pointers and counts for resources, so destruction has to undo them or they
// would refer to freed memory.
TEST_F(AfrClassifyTest, DestructionForgetsTheResourceAndItsCounts) {
    // Word 85 at 2 makes the target count as a partial-viewport resource, and word 226 at 1 gives
    // a render target the present pair, bit 17.
    Make(2, {{MgpuSettings::ResSyncBit1Mode, 2}, {MgpuSettings::ClassifyWord226, 1}});
    ASSERT_FALSE(HasFatalFailure());
    TestResource* target = Create(Texture(tdn::kResRenderTarget));
    ASSERT_NE(target, nullptr);
    EXPECT_NE(target->PolicyFlags & (1u << 17), 0u);
    EXPECT_EQ(policy_->PartialViewportResourceCount, 1);
    // No present runs in this test, so the state that one would leave is written by hand, with
    // values other than zero to make the clearing visible.
    policy_->PresentFlags |= 1u << 5;
    policy_->DisplaySurface = target;
    policy_->DisplaySurfaceSubresource = 3;
    policy_->LastPresentSurface = target;
    Destroy(target);
    EXPECT_EQ(policy_->PartialViewportResourceCount, 0);
    EXPECT_EQ(policy_->PresentFlags & (1u << 5), 0u);
    EXPECT_EQ(policy_->DisplaySurface, nullptr);
    EXPECT_EQ(policy_->DisplaySurfaceSubresource, 0u);
    EXPECT_EQ(policy_->LastPresentSurface, nullptr);
}

// The first primary asks the kernel driver for its frame tables: the packets as the driver
// received them, and the tables the device keeps.
TEST_F(AfrClassifyTest, TheFirstPrimaryFetchesTheFrameTables) {
    // Status 0 asks for one table and status 1 for two, so both packet counts are covered.
    for (UINT presentStatus : {0u, 1u}) {
        SCOPED_TRACE(presentStatus);
        Make(2);
        if (HasFatalFailure()) return;
        adapter_->AllGpusPresentStatus = presentStatus;
        // The log is emptied after Make, so what follows holds what the primaries caused. The
        // adapter's status is already set, because the requests go out while the first primary is
        // created.
        simkmd::ClearLog();
        TestResource* first = Create(Primary(0));
        ASSERT_NE(first, nullptr);
        // A second primary while the first lives must send nothing, which the count of escapes
        // below confirms.
        Create(Primary(0));
        const std::vector<simkmd::EscapeRecord> sent = FrameTableEscapes();
        ASSERT_EQ(sent.size(), presentStatus ? 2u : 1u);
        for (UINT i = 0; i < sent.size(); ++i) {
            const simkmd::EscapeRecord& e = sent[i];
            SCOPED_TRACE(i);
            ASSERT_EQ(e.packet.size(), 340u);
            EXPECT_EQ(e.result, STATUS_SUCCESS);
            EXPECT_EQ(e.statusWord, simkmd::kStatusServed);
            EXPECT_EQ(e.flags, 0u);
            // Starts as zeros, so any word of the packet that is not listed below must be zero as
            // well.
            std::vector<BYTE> expected(340, 0);
            // Pairs of byte offset and value. Two depend on the request: offset 208 holds 3 for
            // the first table and 4 for the second, and offset 224 holds 0, then 191.
            const std::pair<size_t, UINT> words[] = {{0, 2},   {4, 0x10002},          {72, 264},        {76, 128},
                                                     {80, 0x10000}, {84, kEscapeFrameTables}, {204, 64},   {208, 3 + i},
                                                     {224, i ? 191u : 0u}, {272, 64}};
            for (const auto& [offset, value] : words) tdn::Write32(expected.data(), offset, value);
            // Everything before the answer is as sent, but for the status word the driver wrote.
            tdn::Write32(expected.data(), 148, simkmd::kStatusServed);
            // The compared part ends with the word at 272, as 272 + 4 = 276. The last 64 of the
            // 340 bytes are the driver's answer and are checked through the device's tables
            // instead.
            EXPECT_EQ(std::vector<BYTE>(e.packet.begin(), e.packet.begin() + 276),
                      std::vector<BYTE>(expected.begin(), expected.begin() + 276));
        }
        EXPECT_EQ(device_->FrameTables.Tables[0], simkmd::FrameTableBlock(3));
        EXPECT_EQ(device_->FrameTables.FrameKey, simkmd::FrameKey());
        // Request 4 fills table 1, and without the second request the entry stays null.
        EXPECT_EQ(device_->FrameTables.Tables[1], presentStatus ? simkmd::FrameTableBlock(4) : nullptr);
        UINT flags = 0;
        EXPECT_EQ(device_->GetFrameTableFlags(0, &flags), 0u);
        Finish();
    }
}

// A table the driver did not give is asked for again by the next first primary; the one it gave
// is not asked for again.
TEST_F(AfrClassifyTest, AFailedFrameTableEscapeIsTriedAgainByTheNextPrimary) {
    // Each case spoils the answer in one place: the call's result, the status word in the packet,
    // or the size of the output.
    struct Case {
        const char* name;
        simkmd::EscapeTamper tamper;
    };
    simkmd::EscapeTamper refused;
    refused.code = kEscapeFrameTables;
    refused.result = STATUS_UNSUCCESSFUL;
    simkmd::EscapeTamper unserved;
    unserved.code = kEscapeFrameTables;
    unserved.statusWord = simkmd::kStatusBadRequest;
    simkmd::EscapeTamper noAddress;
    noAddress.code = kEscapeFrameTables;
    noAddress.outputBytes = 0;
    const Case cases[] = {{"the escape fails", refused}, {"the driver answers a bad request", unserved},
                          {"no address comes back", noAddress}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(2);
        if (HasFatalFailure()) return;
        // With status 1 both tables are requested, so one can fail while the other succeeds.
        adapter_->AllGpusPresentStatus = 1;
        simkmd::TamperEscape(c.tamper);
        TestResource* first = Create(Primary(0));
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(device_->FrameTables.Tables[0], nullptr);
        // The tampering hits one request. The next one, for table 1, is served, so a failure of
        // the first must not stop the second.
        EXPECT_EQ(device_->FrameTables.Tables[1], simkmd::FrameTableBlock(4));
        // A second primary while the first lives asks nothing.
        Create(Primary(0));
        // Both come from the first primary. The missing table alone does not cause a new request.
        EXPECT_EQ(FrameTableEscapes().size(), 2u);
        // With every primary gone, the next one created counts as the first again, which is what
        // triggers the retry.
        ReleaseResources();
        simkmd::ClearLog();
        Create(Primary(0));
        const std::vector<simkmd::EscapeRecord> again = FrameTableEscapes();
        // Table 1 was kept although all resources were released, so just the request with sub-code
        // 3 is sent again.
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].subCode, 3u);
        EXPECT_EQ(device_->FrameTables.Tables[0], simkmd::FrameTableBlock(3));
        Finish();
    }
}

}  // namespace
}  // namespace coretest
