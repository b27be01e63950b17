// The rule classes of the application's profile and the registry overrides, each as a row of a
// table run in order: what a matching rule (or a set override) does to the policy record.
#include "policy/afr_rules.h"

#include "adapter/mgpu_adapter.h"
#include "core/mgpu_device.h"
#include "policy/afr_policy.h"
#include "settings/app_profile.h"
#include "settings/mgpu_settings.h"

namespace tdn {
namespace {

using S = MgpuSettings;

// When a rule row applies at all.
enum RuleCondition : UINT {
    // Has no case of its own in Holds and is answered by the default branch.
    kAlways,
    kNotPrimary,
    kWithExtraFrames,       // the start GPU renders extra frames
    kNotPrimarySymmetric,   // not primary, on a symmetric group
    kUsage4,
    kWord86Zero,
    // This condition and the next are tested against the record as it stands when the row's turn
    // comes, so an earlier row can switch them on or off.
    kWithSystemStaging,     // PolicyFlags bit 28 already set
    kWithFences,            // SyncFlags bit 25 already set
    kDynamicUsage,
};

// What the matched value does to the row's bits.
enum RuleEffect : UINT {
    kValueBit0,    // the bit takes the value's bit 0
    // Differs from kValueBit0 for values above 1: a value of 3 sets the bit under kValueBit0 and
    // clears it here.
    kValueIsOne,   // the bit is set for the value 1 and cleared otherwise
    kValueField,   // the bits take the value's low bits
    kRowSpecial,   // the row's own step
};

// What a row works on: the description is read, the record is changed in place. Word returns a
// reference into the record and does not check its index.
struct RuleScope {
    AfrPolicy* Policy;
    const MgpuResourceDesc* Desc;
    ResourcePolicyRecord* Record;
    UINT& Word(UINT index) { return Record->PolicyWords[index]; }
};

// One step of the table. RecordWord, Shift and Width place the bits for the three value effects; a
// kRowSpecial row leaves them 0 and does its work in Special.
struct RuleRow {
    UINT Source;  // the rule class, or kFromProperty | a profile property id
    UINT Condition;
    UINT Effect;
    UINT RecordWord;
    UINT Shift;
    UINT Width;
    UINT AlsoSet;  // bits set in the word whenever the row matched
    // Apply calls this without a null test, so every kRowSpecial row must supply a function.
    void (*Special)(RuleScope& scope, UINT value);
};

// The top bit marks a source as a profile property, so rule classes and property ids can share one
// field; Matched strips it before the lookup.
constexpr UINT kFromProperty = 0x80000000u;

// Drops the distance bits and turns on the full set of operations. The rows for classes 50 to 52
// run after both callers and can narrow the result again.
void ResetFenceOps(RuleScope& s) {
    s.Word(kRecordFenceOps) = (s.Word(kRecordFenceOps) & ~kAfrFenceOpsDistance) | kAfrFenceOpsAll;
}

void PlaceOnOwnMask(RuleScope& s, UINT value) {
    // Any other value leaves the placement as it was instead of clearing it.
    if (value == 1) s.Record->PlacementKind = 1;
}

// Frames presented on every GPU: with fence sync mode 2 fences take the place of the broadcast.
void BroadcastOrFence(RuleScope& s, UINT value) {
    // A value other than 1 just clears the broadcast bit. For 1, fence mode 2 swaps the broadcast
    // for fences with fresh operation bits, and other modes keep the broadcast, drop
    // kAfrPolicyPresentFrames and set bit 11. The rows for classes 11, 12 and 4 follow and can
    // still change bits 10 and 11.
    UINT& policy = s.Word(kRecordPolicyFlags);
    policy = value == 1 ? policy | kAfrPolicyBroadcastCopies : policy & ~kAfrPolicyBroadcastCopies;
    if (value != 1) return;
    if (s.Policy->Device->SettingsWord(S::FenceSyncMode) == 2) {
        policy &= ~kAfrPolicyBroadcastCopies;
        s.Word(kRecordSyncFlags) |= kAfrSyncFences;
        ResetFenceOps(s);
    } else {
        policy = (policy & ~kAfrPolicyPresentFrames) | (1u << 11);
    }
}

// Bit 9 excludes bits 10 and 11. The row has to stay behind classes 11 and 12, which write those
// two bits; placed earlier, its clearing would be overwritten.
void NineClearsTenEleven(RuleScope& s, UINT value) {
    UINT& policy = s.Word(kRecordPolicyFlags);
    policy = (policy & ~(1u << 9)) | ((value & 1u) << 9);
    if (value == 1) policy &= ~((1u << 10) | (1u << 11));
}

// Takes back bits 1, 2 and 14, which classes 5 and 6 and property 7 write earlier in the table, so
// this row must come after all three.
void NoFrameStamps(RuleScope& s, UINT value) {
    if (value == 1) s.Word(kRecordPolicyFlags) &= ~((1u << 1) | (1u << 2) | (1u << 14));
}

// The operation bits are reset whichever way the value turns the fences. The row must precede
// classes 50 and 52, which apply only while the fence bit is set.
void FencesOnEveryOperation(RuleScope& s, UINT value) {
    UINT& sync = s.Word(kRecordSyncFlags);
    sync = (sync & ~kAfrSyncFences) | ((value & 1u) ? UINT(kAfrSyncFences) : 0u);
    ResetFenceOps(s);
}

constexpr UINT P = kRecordPolicyFlags, Y = kRecordSyncFlags, F = kRecordFenceOps;

// The steps in the order they run.
constexpr RuleRow kRules[] = {
    {0, kNotPrimary, kRowSpecial, 0, 0, 0, 0, PlaceOnOwnMask},
    {5, kAlways, kValueBit0, P, 1, 1, 0, nullptr},
    {6, kAlways, kValueBit0, P, 2, 1, 0, nullptr},
    {3, kAlways, kValueBit0, P, 3, 1, 0, nullptr},
    {2, kAlways, kValueBit0, P, 4, 1, 0, nullptr},
    {7, kAlways, kValueBit0, P, 5, 1, 0, nullptr},
    {8, kAlways, kValueBit0, P, 6, 1, 0, nullptr},
    {9, kWithExtraFrames, kValueBit0, P, 7, 1, 0, nullptr},
    {10, kAlways, kValueBit0, P, 8, 1, 0, nullptr},
    {25, kNotPrimarySymmetric, kRowSpecial, 0, 0, 0, 0, BroadcastOrFence},
    {11, kAlways, kValueBit0, P, 10, 1, 0, nullptr},
    {12, kAlways, kValueBit0, P, 11, 1, 0, nullptr},
    {4, kAlways, kRowSpecial, 0, 0, 0, 0, NineClearsTenEleven},
    {kFromProperty | 7, kAlways, kValueIsOne, P, 14, 1, 0, nullptr},
    {13, kAlways, kRowSpecial, 0, 0, 0, 0, NoFrameStamps},
    {14, kAlways, kValueBit0, P, 15, 1, 0, nullptr},
    {15, kAlways, kValueBit0, P, 18, 1, 0, nullptr},
    {17, kAlways, kValueBit0, P, 19, 1, 0, nullptr},
    {16, kAlways, kValueBit0, P, 20, 1, 0, nullptr},
    {18, kAlways, kValueBit0, P, 21, 1, 0, nullptr},
    {19, kUsage4, kValueBit0, P, 22, 1, 0, nullptr},
    {20, kWord86Zero, kValueField, P, 23, 3, 0, nullptr},
    {21, kAlways, kValueIsOne, P, 26, 1, 0, nullptr},
    {22, kAlways, kValueIsOne, P, 27, 1, 0, nullptr},
    {23, kAlways, kValueIsOne, P, 12, 1, 0, nullptr},
    {24, kAlways, kValueIsOne, P, 28, 1, 0, nullptr},
    {28, kWithSystemStaging, kValueIsOne, P, 29, 1, 0, nullptr},
    {26, kAlways, kValueIsOne, P, 31, 1, 0, nullptr},
    {27, kAlways, kValueIsOne, Y, 0, 1, 0, nullptr},
    {29, kAlways, kValueIsOne, Y, 1, 1, 0, nullptr},
    {30, kAlways, kValueIsOne, Y, 5, 1, 0, nullptr},
    {31, kAlways, kValueIsOne, Y, 6, 1, 0, nullptr},
    {32, kAlways, kValueIsOne, Y, 7, 1, 0, nullptr},
    {33, kAlways, kValueIsOne, Y, 8, 1, 0, nullptr},
    {34, kAlways, kValueBit0, Y, 9, 1, 0, nullptr},
    {35, kAlways, kValueBit0, Y, 10, 1, 0, nullptr},
    {36, kAlways, kValueBit0, Y, 11, 1, 0, nullptr},
    {37, kAlways, kValueBit0, Y, 12, 1, 0, nullptr},
    {38, kAlways, kValueBit0, Y, 13, 1, 0, nullptr},
    {39, kAlways, kValueBit0, Y, 14, 1, 0, nullptr},
    {40, kAlways, kValueBit0, Y, 15, 1, 0, nullptr},
    {41, kAlways, kValueBit0, Y, 16, 1, 0, nullptr},
    {42, kAlways, kValueBit0, Y, 17, 1, 0, nullptr},
    {43, kAlways, kValueField, Y, 19, 3, 1u << 18, nullptr},
    {44, kAlways, kValueBit0, Y, 22, 1, 0, nullptr},
    {45, kAlways, kValueBit0, Y, 23, 1, 0, nullptr},
    {46, kAlways, kValueBit0, Y, 24, 1, 0, nullptr},
    {47, kAlways, kRowSpecial, 0, 0, 0, 0, FencesOnEveryOperation},
    {48, kAlways, kValueBit0, Y, 26, 1, 0, nullptr},
    {49, kAlways, kValueBit0, Y, 27, 1, 0, nullptr},
    {50, kWithFences, kValueField, F, 0, 6, 0, nullptr},
    {51, kDynamicUsage, kValueIsOne, F, 6, 1, 0, nullptr},
    {52, kWithFences, kValueField, F, 7, 3, 0, nullptr},
    {53, kAlways, kValueBit0, F, 10, 1, 0, nullptr},
};

// Decides whether a row applies before its rule is looked up. The device must not be null, which
// ApplyResourceRules checks; a null adapter simply fails the symmetric test.
bool Holds(RuleScope& s, UINT condition) {
    const MgpuResourceDesc* d = s.Desc;
    const MgpuAdapter* adapter = s.Policy->Device->Adapter;
    switch (condition) {
        case kNotPrimary: return !(d->PropertyFlags & kResPrimary);
        case kWithExtraFrames: return s.Policy->ExtraFrames != 0;
        case kNotPrimarySymmetric: return !(d->PropertyFlags & kResPrimary) && adapter && adapter->Symmetric == 1;
        case kUsage4: return d->Usage == 4;
        case kWord86Zero: return s.Policy->Device->SettingsWord(S::ResourceRuleWord86) == 0;
        // The row for class 24 writes bit 28 just before class 28 asks for it here, so those two
        // rows must keep their order.
        case kWithSystemStaging: return (s.Word(kRecordPolicyFlags) & kAfrPolicySystemStaging) != 0;
        case kWithFences: return (s.Word(kRecordSyncFlags) & kAfrSyncFences) != 0;
        case kDynamicUsage: return d->Usage == kUsageDynamic;
        default: return true;
    }
}

// Looks the row up in the profile and returns its value through the pointer. Without a profile no
// row matches, so the record keeps its bits.
bool Matched(const AppProfile* profile, const RuleRow& row, const MgpuResourceDesc* desc, UINT* value) {
    if (!profile) return false;
    if (row.Source & kFromProperty) return profile->GetProperty(row.Source & ~kFromProperty, value) != 0;
    return profile->FindResourceRule(row.Source, desc, value) != 0;
}

void Apply(RuleScope& s, const RuleRow& row, UINT value) {
    if (row.Effect == kRowSpecial) {
        row.Special(s, value);
        return;
    }
    // Width 1 gives mask 1 and width 3 gives 7.
    const UINT low = (1u << row.Width) - 1u;
    // A field value too large for its width loses its high bits: 9 in a 3-bit field becomes 9 & 7
    // = 1.
    UINT bits = row.Effect == kValueBit0 ? (value & 1u) : row.Effect == kValueIsOne ? (value == 1 ? 1u : 0u) : (value & low);
    UINT& word = s.Word(row.RecordWord);
    // The old field is cleared first, so a matched value of 0 switches bits off. For class 43 with
    // value 5, bits 19 to 21 become 101 and AlsoSet turns on bit 18; value 0 would still turn on
    // bit 18.
    word = (word & ~(low << row.Shift)) | (bits << row.Shift) | row.AlsoSet;
}

// Returns null when a link of the chain from device to settings is missing; callers need no
// separate check because Matched accepts a null profile.
const AppProfile* ProfileOf(const AfrPolicy* policy) {
    const MgpuAdapter* adapter = policy->Device ? policy->Device->Adapter : nullptr;
    return adapter && adapter->Settings ? adapter->Settings->AppProfile : nullptr;
}

// Registry words of three states: 1 leaves the bit, 2 sets it, anything else clears it.
struct TriStateRow {
    UINT Word;
    UINT RecordWord;
    UINT Bit;
    // Applied only for the value 2; clearing the row's own bit leaves these untouched.
    UINT ClearedWhenSet;  // bits the word's value 2 clears besides
};

// Rows run from top to bottom. Bit 9 comes after bits 10 and 11 because setting it clears both,
// even if their own words have just set them.
constexpr TriStateRow kTriStates[] = {
    {S::ResPolicyBit1Mode, P, 1, 0},
    {S::ResPolicyBit2Mode, P, 2, 0},
    {S::ResPolicyBit3Mode, P, 3, 0},
    {S::ResPolicyBit15Mode, P, 15, 0},
    {S::ResPolicyBit4Mode, P, 4, 0},
    {S::ResPolicyBit8Mode, P, 8, 0},
    {S::ResPolicyBit10Mode, P, 10, 0},
    {S::ResPolicyBit11Mode, P, 11, 0},
    {S::ResPolicyBit9Mode, P, 9, (1u << 10) | (1u << 11)},
    {S::ResPolicyBit12Mode, P, 12, 0},
    {S::ResPolicyBit14Mode, P, 14, 0},
    {S::ResPolicyBit31Mode, P, 31, 0},
    {S::ResSyncBit0Mode, Y, 0, 0},
    {S::ResSyncBit1Mode, Y, 1, 0},
    {S::ResSyncBit10Mode, Y, 10, 0},
};

// A size within [low, high]; a high bound of 0 takes any size.
bool WithinRange(UINT value, UINT low, UINT high) { return high == 0 || (value >= low && value <= high); }

}  // namespace

// Runs the rows in table order on the caller's record. Later rows may overwrite bits of earlier
// ones or depend on them, so reordering the table changes results.
void ApplyResourceRules(AfrPolicy* policy, const MgpuResourceDesc* desc, ResourcePolicyRecord* record) {
    if (!policy || !policy->Device || !desc || !record) return;
    RuleScope scope = {policy, desc, record};
    const AppProfile* profile = ProfileOf(policy);
    for (const RuleRow& row : kRules) {
        UINT value = 0;
        // The condition is tested first, so the profile is not searched for a row that cannot
        // apply. A row that fails either test leaves its bits alone rather than clearing them.
        if (!Holds(scope, row.Condition) || !Matched(profile, row, desc, &value)) continue;
        Apply(scope, row, value);
    }
    // Called once after the last row, also when there is no profile and no row matched.
    policy->AfterResourceRules(record);
}

// Lays the settings over a record without consulting the profile, changing just the bits a setting
// speaks for.
void ApplyResourceSettings(AfrPolicy* policy, const MgpuResourceDesc* desc, ResourcePolicyRecord* record) {
    if (!policy || !policy->Device || !desc || !record) return;
    MgpuDevice* d = policy->Device;
    auto s = [d](UINT word) { return d->SettingsWord(word); };
    UINT* words = record->PolicyWords;

    // Width and height must both fit. A maximum of 0 switches off the minimum too: with minimum
    // 256 and maximum 0, a width of 100 still passes.
    if (s(S::ResPlacementBySize) && WithinRange(desc->Width, s(S::ResPlacementMinWidth), s(S::ResPlacementMaxWidth)) &&
        WithinRange(desc->Height, s(S::ResPlacementMinHeight), s(S::ResPlacementMaxHeight))) {
        record->PlacementKind = 1;
    }
    for (const TriStateRow& row : kTriStates) {
        const UINT mode = s(row.Word);
        // Leaving a bit alone takes an explicit 1; a word of 0 falls through to the clearing
        // branch below.
        if (mode == 1) continue;
        UINT& word = words[row.RecordWord];
        if (mode == 2) {
            word = (word | (1u << row.Bit)) & ~row.ClearedWhenSet;
        } else {
            word &= ~(1u << row.Bit);
        }
    }
    // These two are one-way switches applied after the table: bit 5 can only be turned on here and
    // bit 6 only turned off.
    if (s(S::ResPolicyBit5Force) == 1) words[P] |= 1u << 5;
    if (s(S::ResPolicyBit6Clear) == 1) words[P] &= ~(1u << 6);
    // Zero keeps the distance already in the record. A distance of 3 becomes 3 << 7 = 384; just
    // three bits are kept, so 8 is written as 0.
    if (const UINT distance = s(S::ResFenceDistance)) {
        words[F] = (words[F] & ~kAfrFenceOpsDistance) | ((distance & 7u) << 7);
    }
}

}  // namespace tdn
