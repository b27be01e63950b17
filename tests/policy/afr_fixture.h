// The fixture of the alternate-frame suites: a device of the test flavour on two to four GPUs
// that reach each other directly, made in AFR mode so that its policy is the one kind 1 makes,
// an application profile of the test's choosing, and a state block of the test's own with
// every stage.
#pragma once

#include "handler_fixture.h"

#include "adapter/mgpu_adapter.h"
#include "core/mgpu_state_block.h"
#include "policy/afr_policy.h"
#include "settings/app_profile.h"
#include "settings/mgpu_settings.h"

#include <memory>
#include <utility>
#include <vector>

namespace coretest {

// The facts of the linked group the policy reads.
struct AfrGroup {
    UINT symmetric = 1;
    UINT asymmetricPair = 0;
    UINT linkKind3 = 0;
    UINT weights[4] = {1, 1, 1, 1};
};

class AfrFixture : public DirectDeviceFixture {
protected:
    void TearDown() override {
        ReleaseResources();
        if (device_) device_->CurrentStateBlock = saved_;
        TearDownInitialisedDevice();
        CoreFixture::TearDown();
    }

    // The device in AFR mode with the settings words given; its policy is the factory's.
    void Make(UINT gpus, const std::map<UINT, UINT>& words = {}, const AfrGroup& group = {}) {
        MakeDevice(gpus, words);
        ASSERT_NE(device_, nullptr);
        saved_ = device_->CurrentStateBlock;
        device_->LogHandlerSlots = true;
        Group(group);
        ASSERT_NE(Remake(), nullptr);
    }

    void Group(const AfrGroup& group) {
        adapter_->Symmetric = group.symmetric;
        adapter_->AsymmetricPair = group.asymmetricPair;
        adapter_->LinkKind3 = group.linkKind3;
        for (UINT g = 0; g < 4; ++g) adapter_->GpuInfoWord[g] = group.weights[g];
    }

    // The device's policy made again by kind 1 of the factory, on the facts as they are now.
    tdn::AfrPolicy* Remake() {
        if (device_->Policy) tdn::MgpuPolicy::Destroy(device_->Policy);
        device_->Policy = tdn::MgpuPolicy::Create(device_, tdn::kModeAfr);
        policy_ = static_cast<tdn::AfrPolicy*>(device_->Policy);
        return policy_;
    }

    // A fresh application profile of that id with these properties (the first found first).
    void Profile(UINT appId, const std::vector<std::pair<UINT, UINT>>& properties = {}) {
        tdn::MgpuSettings* settings = adapter_->Settings;
        delete settings->AppProfile;
        facts_.ApiKind = tdn::kAdapterApi10;
        settings->AppProfile = new tdn::AppProfile(settings->WordArray(), adapter_, &facts_);
        settings->AppProfile->AppId = appId;
        for (auto it = properties.rbegin(); it != properties.rend(); ++it) {
            auto* p = static_cast<tdn::ProfileProperty*>(tdn::AllocAligned(sizeof(tdn::ProfileProperty)));
            ASSERT_NE(p, nullptr);
            p->Id = it->first;
            p->Value = it->second;
            settings->AppProfile->Properties10.PushFront(p);
        }
    }

    // Rules of one group that matches every resource, or resources of one width, loaded into
    // the adapter's profile.
    void AddRules(const std::vector<tdn::RuleEntry>& entries, UINT width = tdn::kRuleAny) {
        tdn::RuleGroup group = {};
        for (UINT& m : group.Match) m = tdn::kRuleAny;
        group.Match[2] = width;
        group.EntryCount = UINT(entries.size());
        group.Entries = entries.data();
        tdn::ProfilePropertyRow row = {};
        row.RuleGroupCount10 = 1;
        row.RuleGroups10 = &group;
        ASSERT_EQ(adapter_->Settings->AppProfile->LoadRules(2, &row), 0);
    }

    // The test's own state block made current.
    tdn::MgpuStateBlock& State() {
        device_->CurrentStateBlock = &state_.block;
        return state_.block;
    }

    // The GPUs whose copy holds the bytes of GPU `source`'s copy.
    UINT HoldersOf(const TestResource* r, UINT source) const {
        UINT mask = 0;
        for (UINT g = 0; g < device_->GpuCount(); ++g) {
            if (Bytes(r, g) == Bytes(r, source)) mask |= 1u << g;
        }
        return mask;
    }

    // A texture that transfers directly between GPUs, valid on `valid`.
    TestResource* DirectTexture(UINT valid, UINT property = 0, UINT width = 32, UINT height = 16) {
        TestResource* r = Texture(valid, width, height, property);
        if (r) r->PolicyFlags |= kDirectTransfers;
        return r;
    }

    static constexpr UINT kDirectTransfers = 1u << 30;
    tdn::AfrPolicy* policy_ = nullptr;
    tdn::MgpuSettingsFacts facts_ = {};  // what the profile knows of the adapter
    StageBlock state_;
    tdn::MgpuStateBlock* saved_ = nullptr;
};

}  // namespace coretest
