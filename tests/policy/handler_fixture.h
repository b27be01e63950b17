// The fixture of the policy's handler suites: a device of the test flavour on two to four
// simulated GPUs with its base policy, textures whose GPU copies each hold their own bytes, and
// the flavour's per-GPU call log filtered by name.
#pragma once

#include "core_fixture.h"
#include "test_resource.h"

#include "core/mgpu_view.h"
#include "policy/base_policy.h"
#include "settings/mgpu_settings.h"

#include <map>
#include <string>
#include <vector>

namespace coretest {

// The base policy with the notes a kind would take: the destinations of copy-like writes.
class HandlerPolicy final : public tdn::BasePolicy {
public:
    explicit HandlerPolicy(tdn::MgpuDevice* device) : BasePolicy(device) {}
    void NoteCopyDestWrite(tdn::MgpuResource* r, UINT note) override { CopyNotes.push_back({r, note}); }
    void AfterResolve(tdn::MgpuResource* r) override { Resolved.push_back(r); }
    void AfterUpdateSubresource(tdn::MgpuResource* r) override { Updated.push_back(r); }
    BOOL AllowsSharedPlacement() override { return SharedPlacement; }
    std::vector<std::pair<tdn::MgpuResource*, UINT>> CopyNotes;
    std::vector<tdn::MgpuResource*> Resolved, Updated;
    BOOL SharedPlacement = FALSE;
};

// A view of the core that names its resource and its own GPU mask.
class MaskedView final : public tdn::MgpuView {
public:
    MaskedView(tdn::MgpuResource* r, UINT mask) {
        Desc.Resource = r;
        Desc.SliceCount = 1;
        GpuMask = mask;
    }
    void DeletingDestructor(UINT) override {}
};

// A device of two to four GPUs that reach each other directly, no workers (each copy at once),
// with a policy of the suite's own in place of the one the device made.
class DirectDeviceFixture : public CoreFixture {
protected:
    // The device of `gpus` GPUs with the settings words given, GpuMt workers and the adapter's
    // configuration flags when asked; the GPUs reach each other directly.
    void MakeDevice(UINT gpus, const std::map<UINT, UINT>& words, UINT workers = 0, UINT configFlags = 0) {
        DeviceOptions o;
        o.gpus = gpus;
        o.workers = workers;
        o.configFlags = configFlags;
        o.qop = false;
        MakeDevice(o, words);
    }
    // The same of any options.
    void MakeDevice(const DeviceOptions& o, const std::map<UINT, UINT>& words) {
        tdn::RegisterBasePolicy();
        Build(o);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(InitialiseDevice(words, tdn::kModeAfr)) << Error;
        tdn::AdapterInfo* info = adapter_->GetAdapterInfo();
        info->Flags |= 1u;
        for (UINT g = 0; g < 4; ++g) info->GpuByte[g] = 0xF;
    }

    template <typename Policy>
    Policy* MakeDirect(UINT gpus, const std::map<UINT, UINT>& words) {
        MakeDevice(gpus, words);
        if (::testing::Test::HasFatalFailure() || !device_ || !device_->Policy) return nullptr;
        tdn::MgpuPolicy::Destroy(device_->Policy);
        auto* policy = new Policy(device_);
        policy->Init();
        device_->Policy = policy;
        return policy;
    }

    // A 2-D texture on every GPU, each copy with its own bytes, valid on `valid`.
    TestResource* Texture(UINT valid, UINT width = 32, UINT height = 16, UINT property = 0) {
        tdn::MgpuResourceDesc desc = Describe(3, kTextureFormat, width, height);
        desc.PropertyFlags |= property;
        TestResource* r = TestResource::Make(desc);
        EXPECT_NE(r, nullptr);
        if (!r) return nullptr;
        EXPECT_EQ(r->Init(device_, &desc, nullptr), 0u);
        r->EnsureGpuInstances(device_);
        resources_.push_back(r);
        for (UINT g = 0; g < device_->GpuCount(); ++g) {
            std::vector<BYTE> bytes(size_t(width) * height * 4);
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = BYTE((i * 7 + g * 101) & 0xFF);
            EXPECT_TRUE(device_->WriteCopy(Handle(r, g), bytes));
        }
        r->GpuValidMask = valid;
        return r;
    }
    static UINT64 Handle(const TestResource* r, UINT g) { return r->CurrentAllocation->VendorHandles[g]; }
    std::vector<BYTE> Bytes(const TestResource* r, UINT g) const { return device_->CopyBytes(Handle(r, g)); }

    void ReleaseResources() {
        for (TestResource* r : resources_) r->Destroy(device_);
        resources_.clear();
    }

    // "name:gpu" for each GPU of mask below `gpus`, ascending.
    static std::vector<std::string> CallsOn(const std::string& name, UINT mask, UINT gpus = 4) {
        std::vector<std::string> calls;
        for (UINT g = 0; g < gpus; ++g) {
            if (mask & (1u << g)) calls.push_back(name + ":" + std::to_string(g));
        }
        return calls;
    }

    static constexpr INT kTextureFormat = 42;  // four bytes per texel
    std::vector<TestResource*> resources_;
};

class HandlerFixture : public DirectDeviceFixture {
protected:
    void TearDown() override {
        ReleaseResources();
        TearDownInitialisedDevice();
        CoreFixture::TearDown();
    }

    void Make(UINT gpus, const std::map<UINT, UINT>& words = {}) {
        policy_ = MakeDirect<HandlerPolicy>(gpus, words);
        ASSERT_NE(policy_, nullptr);
        device_->LogHandlerSlots = true;
    }

    void Word(UINT word, UINT value) { adapter_->Settings->SetWord(word, value, tdn::SettingSource::Registry); }

    // The calls of the log whose name starts with one of `names`.
    std::vector<std::string> Named(std::initializer_list<const char*> names) const {
        std::vector<std::string> calls;
        for (const std::string& call : device_->Calls()) {
            for (const char* name : names) {
                if (call.rfind(name, 0) == 0) calls.push_back(call);
            }
        }
        return calls;
    }

    HandlerPolicy* policy_ = nullptr;
};

}  // namespace coretest
