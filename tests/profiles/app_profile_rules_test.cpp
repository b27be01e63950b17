// Profile properties and per-resource rules: what an asker gets for a property id or a resource.
#include "profile_fixture.h"

#include "settings/app_profile.h"

namespace {

using namespace profile_test;
using tdn::kRuleAny;
using tdn::MatchRuleWord;

// These tests check rule matching from the bottom up: one pattern word against one key word, then
// the packing of resource flags into a key, then whole lookups on a profile. The lookup tests feed
// one hand-made row through LoadProperties and LoadRules and then ask GetProperty or
// FindResourceRule. The adapter's symmetry is applied while loading and decides which entries are
// stored. ApiKind and ReferenceKey are read again at each lookup, so changing them later alters
// the answers without a reload.
TEST(AppProfileRuleWord, OperatorsAndRelativeOperands) {
    struct Case {
        UINT pattern, key, reference;
        bool match;
    };
    // The top three bits select the operator: 0 equal, 1 not equal, 2 at most, 4 at least, 7 equal
    // to a relative operand. The low 29 bits are the operand, so 0x40000EFF means at most 3839.
    // Operands from 0x1FFFFFE0 to 0x1FFFFFFE are relative: an even one shifts the reference left
    // by (0x1FFFFFFE - operand) / 2, an odd one shifts it right by (0x1FFFFFFF - operand) / 2.
    // With reference 1920, 0x1FFFFFFC gives 3840 and 0x1FFFFFFB gives 480.
    const Case cases[] = {
        {kRuleAny, 123, 0, true},
        {5, 5, 0, true},
        {5, 6, 0, false},
        {0x20000005, 6, 0, true},
        {0x20000005, 5, 0, false},
        {0x40000EFF, 3839, 0, true},
        {0x40000EFF, 3840, 0, false},
        {0x80000400, 1024, 0, true},
        {0x80000400, 1023, 0, false},
        {0x60000005, 5, 0, false},        // no such operator
        {0xE0000005, 5, 0, false},        // relative equality needs a relative operand
        {0x1FFFFFFE, 1920, 1920, true},   // the reference itself
        {0x1FFFFFFE, 1921, 1920, false},
        {0x1FFFFFFC, 3840, 1920, true},   // twice it
        {0x1FFFFFFD, 960, 1920, true},    // half of it
        {0x1FFFFFFB, 480, 1920, true},    // a quarter
        {0x5FFFFFFE, 1919, 1920, true},   // at most the reference
        {0x9FFFFFFE, 1919, 1920, false},  // at least the reference
        {0xFFFFFFFE, 1920, 1920, true},   // relative equality
        {0xFFFFFFFD, 960, 1920, true},
        {0x1FFFFFE0, 1u << 15, 1, true},  // the widest left shift
        {0x1FFFFFE1, 1, 1u << 15, true},  // the widest right shift
        {0x1FFFFFDF, 0x1FFFFFDF, 0, true},  // just below the relative range: a plain operand
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.pattern << " " << c.key << " " << c.reference);
        EXPECT_EQ(MatchRuleWord(c.pattern, c.key, c.reference), c.match);
    }
}

// Bits 0x1FF and 0x800 stay in place, and the three bits from 0x01000000 up move down by 12. An
// input bit 0x1000 is dropped, so it cannot pass for a moved one. Example: 0x07000088 becomes
// 0x7000 | 0x88 = 0x7088, stored as word 5 of the key.
TEST(AppProfileRuleFlags, KeepsTheRuleBits) {
    EXPECT_EQ(tdn::EncodeResourceRuleFlags(0x1FF), 0x1FFu);
    EXPECT_EQ(tdn::EncodeResourceRuleFlags(0x800), 0x800u);
    EXPECT_EQ(tdn::EncodeResourceRuleFlags(0x600 | 0x1000 | 0x80000), 0u);
    EXPECT_EQ(tdn::EncodeResourceRuleFlags(0x01000000), 0x1000u);
    EXPECT_EQ(tdn::EncodeResourceRuleFlags(0x02000000), 0x2000u);
    EXPECT_EQ(tdn::EncodeResourceRuleFlags(0x04000000), 0x4000u);
    EXPECT_EQ(tdn::EncodeResourceRuleFlags(0xF8000000), 0u);
    const Desc d = {0x07000088, 3, 0x15, 8, 8, 1, 1, 1, 1};
    EXPECT_EQ(tdn::MakeResourceRuleKey(&d).Words[5], 0x7088u);
    EXPECT_EQ(tdn::MakeResourceRuleKey<Desc>(nullptr).Words[2], 0u);
}

class AppProfileRules : public ProfileTest {
protected:
    // Loads one hand-made row on an adapter of the given kind.
    ProfilePtr Load(UINT api, BOOL symmetric) {
        // Both facts are set before loading, because LoadRules drops entries meant for the other
        // adapter kind.
        facts_.ApiKind = api;
        facts_.Symmetric = symmetric;
        ProfilePtr p = Bare(&facts_);
        EXPECT_EQ(p->LoadProperties(api == 1 ? 1 : 2, &row_), 0);
        EXPECT_EQ(p->LoadRules(api == 1 ? 1 : 2, &row_), 0);
        return p;
    }

    // Id 8 is listed twice to show that the first value wins. Id 32 differs between the two lists
    // so that their combination, 0x10 | 0x1 = 0x11, can be recognised.
    const tdn::ProfileProperty props10_[4] = {{23, 4}, {32, 0x10}, {8, 1}, {8, 0}};
    const tdn::ProfileProperty props9_[2] = {{32, 0x1}, {23, 9}};
    // An entry holds the rule class, a restriction on the adapter kind and the value to return.
    // One group can thus serve several classes with different values.
    const tdn::RuleEntry sizeEntries_[2] = {{0, 0, 7}, {5, tdn::kRuleOnlySymmetric, 9}};
    const tdn::RuleEntry refEntries_[2] = {{0, 0, 8}, {6, tdn::kRuleOnlyAsymmetric, 3}};
    const tdn::RuleEntry anyEntries_[1] = {{0, 0, 1}};
    // The words follow the key: word 1 is the format, 2 the width, 3 the height and 5 the encoded
    // flags. The second group asks for the reference format and width and half the reference
    // height.
    const tdn::RuleGroup groups_[3] = {
        {{3, kRuleAny, 0x40000EFF, kRuleAny, kRuleAny, kRuleAny, 1, 1, kRuleAny}, 2, sizeEntries_},
        {{3, 0x1FFFFFFE, 0x1FFFFFFE, 0x1FFFFFFD, kRuleAny, kRuleAny, kRuleAny, kRuleAny, kRuleAny}, 2, refEntries_},
        {{kRuleAny, kRuleAny, kRuleAny, kRuleAny, kRuleAny, 0x28, kRuleAny, kRuleAny, kRuleAny}, 1, anyEntries_},
    };
    const tdn::ProfilePropertyRow row_ = {500, 4, props10_, 3, groups_, 2, props9_, 3, groups_};
};

TEST_F(AppProfileRules, PropertiesAnswerForTheAdaptersApi) {
    struct Case {
        UINT api;
        UINT id;
        int found;
        UINT value;
    };
    const Case cases[] = {
        {2, 8, 1, 1},        // listed twice: the first value
        {2, 32, 1, 0x10},
        {1, 32, 1, 0x1},
        {1, 8, 0, 0xAA},
        {0, 32, 1, 0x11},    // no API: both lists' flags together
        {0, 23, 0, 0xAA},    // and nothing else
        {7, 32, 0, 0xAA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.api << " " << c.id);
        facts_.ApiKind = c.api;
        ProfilePtr p = Bare(&facts_);
        // Both lists are loaded in every case, so ApiKind alone decides which one answers.
        p->LoadProperties(2, &row_);
        p->LoadProperties(1, &row_);
        UINT value = 0xAA;
        EXPECT_EQ(p->GetProperty(c.id, &value), c.found);
        EXPECT_EQ(value, c.value);
        // The version is the value of property 23 in each list, 4 and 9 here.
        EXPECT_EQ(p->ProfileVersion10, 4u);
        EXPECT_EQ(p->ProfileVersion9, 9u);
    }
}

TEST_F(AppProfileRules, ResourceRulesMatchInListOrder) {
    ProfilePtr p = Load(2, TRUE);
    struct Case {
        const char* what;
        Desc desc;
        UINT ruleClass;
        int found;
        UINT value;
    };
    // Set after loading, because relative operands are worked out at lookup time.
    p->ReferenceKey[1] = 0x15;
    p->ReferenceKey[2] = 1920;
    p->ReferenceKey[3] = 1080;
    // The first matching group wins. A 1920 by 540 texture fits both size groups and gets 7; with
    // two mip levels it fails the first and gets 8, since 540 is half of 1080. At 3840 wide it
    // fails both and falls to the flags group, which gives 1.
    const Case cases[] = {
        {"at most 3839 wide", Texture(3839, 100), 0, 1, 7},
        {"3840 wide: the reference rule is not it", Texture(3840, 100), 0, 1, 1},
        {"reference width, half the reference height", Texture(1920, 540), 0, 1, 7},
        {"reference-sized with mips", {0x28, 3, 0x15, 1920, 540, 1, 1, 2, 1}, 0, 1, 8},
        {"too wide for both size rules: the flags rule", {0x28, 3, 0x15, 1920 * 4, 540, 1, 1, 1, 1}, 0, 1, 1},
        {"mip levels differ", {0x8, 3, 0x15, 100, 100, 1, 1, 4, 1}, 0, 0, 0},
        {"symmetric-only entry", Texture(64, 64), 5, 1, 9},
        {"asymmetric-only entry", Texture(1920, 540), 6, 0, 0},
        {"class without rules", Texture(64, 64), 12, 0, 0},
        {"class beyond the table", Texture(64, 64), 54, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UINT value = 0;
        EXPECT_EQ(p->FindResourceRule(c.ruleClass, &c.desc, &value), c.found);
        EXPECT_EQ(value, c.value);
    }
    // The rules are loaded per class, in table order.
    EXPECT_EQ(p->ResourceRules10[0].Count, 3u);
    // The class 6 entry is for asymmetric adapters only, so it is never stored here, while the
    // class 5 entry is.
    EXPECT_EQ(p->ResourceRules10[5].Count, 1u);
    EXPECT_EQ(p->ResourceRules10[6].Count, 0u);
}

TEST_F(AppProfileRules, EntriesFollowTheAdapterKind) {
    ProfilePtr asym = Load(2, FALSE);
    EXPECT_EQ(asym->ResourceRules10[5].Count, 0u);
    EXPECT_EQ(asym->ResourceRules10[6].Count, 1u);
    // Direct3D 9 asks its own lists.
    ProfilePtr d3d9 = Load(1, FALSE);
    EXPECT_EQ(d3d9->ResourceRules9[0].Count, 3u);
    EXPECT_EQ(d3d9->ResourceRules10[0].Count, 0u);
    Desc t = Texture(100, 100);
    UINT value = 0;
    EXPECT_EQ(d3d9->FindResourceRule(0, &t, &value), 1);
    // Without an API the Direct3D 10/11 lists are asked, which such an adapter never fills.
    facts_.ApiKind = 0;
    EXPECT_EQ(d3d9->FindResourceRule(0, &t, &value), 0);
}

// With an all-zero reference the second group wants format, width and height 0, as half of 0 is 0.
// The null description fails everywhere: its type is not 3 and its flags are not 0x28.
TEST_F(AppProfileRules, ReferenceFormatRulesFollowTheSwapChain) {
    ProfilePtr p = Load(2, TRUE);
    UINT value = 0;
    // With no swap chain seen yet, a reference-format rule matches only format 0.
    Desc zero = {0, 3, 0, 0, 0, 1, 1, 1, 1};
    Desc other = {0, 3, 0x15, 0, 0, 1, 1, 1, 1};
    EXPECT_EQ(p->FindResourceRule(6, &zero, &value), 0);  // the entry is asymmetric-only
    ProfilePtr asym = Load(2, FALSE);
    EXPECT_EQ(asym->FindResourceRule(6, &zero, &value), 1);
    EXPECT_EQ(asym->FindResourceRule(6, &other, &value), 0);
    // Changing only the reference format swaps which of the two descriptions matches, with no
    // reload.
    asym->ReferenceKey[1] = 0x15;
    EXPECT_EQ(asym->FindResourceRule(6, &other, &value), 1);
    EXPECT_EQ(asym->FindResourceRule(6, &zero, &value), 0);
    // A null description is the all-zero key.
    EXPECT_EQ(p->FindResourceRule<Desc>(0, nullptr, &value), 0);
}

TEST_F(AppProfileRules, LoadingStopsCleanlyWhenMemoryRunsOut) {
    // The row yields eight list entries: four properties, three class 0 rules and one rule for
    // class 5 or 6. Skipping 0 to 7 allocations therefore puts the failure inside one of the two
    // loads each time.
    for (unsigned skip = 0; skip < 8; ++skip) {
        SCOPED_TRACE(skip);
        ProfilePtr p = Bare(&facts_);
        tdnwin32::FailHeapAlloc(skip, 100);
        int props = p->LoadProperties(2, &row_);
        int rules = p->LoadRules(2, &row_);
        tdnwin32::ClearFailures();
        // Status 2 reports the lack of memory. Either load may be the one that meets it, depending
        // on how many allocations were let through.
        EXPECT_TRUE(props == 2 || rules == 2);
        EXPECT_LE(p->Properties10.Count, 4u);
    }
}

}  // namespace
