// The reference key under threads: the AFR policy rewrites it on one device thread while the
// resource rules are asked on others. Run under ThreadSanitizer, this shows that the key's words
// are shared without a data race.
#include "profile_fixture.h"

#include "settings/app_profile.h"

#include <atomic>
#include <thread>

namespace {

using namespace profile_test;
using tdn::kRuleAny;

class AppProfileThreads : public ProfileTest {};

TEST_F(AppProfileThreads, TheReferenceKeyIsRewrittenWhileRulesAreAsked) {
    // One rule: textures of the reference format, width and half the reference height.
    const tdn::RuleEntry entries[1] = {{0, 0, 8}};
    const tdn::RuleGroup groups[1] = {
        {{3, 0x1FFFFFFE, 0x1FFFFFFE, 0x1FFFFFFD, kRuleAny, kRuleAny, kRuleAny, kRuleAny, kRuleAny}, 1, entries}};
    const tdn::ProfilePropertyRow row = {500, 0, nullptr, 1, groups, 0, nullptr, 0, nullptr};
    facts_.ApiKind = 2;
    facts_.Symmetric = TRUE;
    ProfilePtr p = Bare(&facts_);
    ASSERT_EQ(p->LoadRules(2, &row), 0);

    const tdn::ResourceRuleKey buffers[2] = {{{3, 0x15, 1920, 1080, 1, 0, 1, 1, 1}},
                                             {{3, 0x1C, 1280, 720, 1, 0, 1, 1, 1}}};
    const Desc texture = Texture(1920, 540);
    p->SetReferenceKey(buffers[0]);
    UINT value = 0;
    ASSERT_EQ(p->FindResourceRule(0, &texture, &value), 1);
    EXPECT_EQ(value, 8u);
    p->SetReferenceKey(buffers[1]);
    EXPECT_EQ(p->FindResourceRule(0, &texture, &value), 0);

    std::atomic<bool> stop{false};
    std::thread policy([&] {
        for (unsigned i = 0; i < 20000; ++i) p->SetReferenceKey(buffers[i & 1]);
        stop.store(true);
    });
    unsigned asked = 0;
    while (!stop.load() || asked == 0) {
        UINT found = 0;
        if (p->FindResourceRule(0, &texture, &found)) {
            EXPECT_EQ(found, 8u);
        }
        ++asked;
    }
    policy.join();
    EXPECT_GT(asked, 0u);
}

}  // namespace
