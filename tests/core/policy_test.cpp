// The base policy and the objects whose creation masks it chooses, over the test flavour.
#include "core_fixture.h"

#include "base/hash_table.h"
#include "core/mgpu_display_gpus.h"
#include "core/mgpu_objects.h"
#include "core/mgpu_resource.h"
#include "test_resource.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_query.h"
#include "mt/mt_worker_thread.h"
#include "policy/base_policy.h"
#include "policy/policy_kind.h"
#include "settings/mgpu_settings.h"
#include "simkmd/simkmd.h"

#include <atomic>
#include <memory>
#include <new>
#include <thread>

namespace coretest {
namespace {

// Settings words for the adapter of a flavour device (null settings give the defaults).
void SetWords(tdn::MgpuAdapter* adapter, std::initializer_list<std::pair<UINT, UINT>> words) {
    // The settings are made on the first call for an adapter, and later calls add words to the
    // same object. A failed assertion returns from this helper but does not stop the calling test.
    if (!adapter->Settings) {
        ASSERT_EQ(tdn::MgpuSettings::Create(nullptr, nullptr, nullptr, &adapter->Settings), 0);
    }
    for (const auto& [word, value] : words) adapter->Settings->SetWord(word, value, tdn::SettingSource::Registry);
}

// Counterpart of SetWords: the test that made the settings deletes them, and the null pointer puts
// the adapter back on the defaults.
void DropWords(tdn::MgpuAdapter* adapter) {
    delete adapter->Settings;
    adapter->Settings = nullptr;
}

// Each kind's policy, its first GPU, the status display's permissions and line mode, and the
// foreign-GPU-0 present bit, as creation and initialisation leave them.
TEST(PolicyCreateTest, EachKindStartsOnItsFirstGpuWithTheBaseStateOfItsSettings) {
    // Inputs come first, up to word219; from `made` on the columns are expectations. In a row with
    // made false the later ones are not looked at.
    struct Case {
        const char* name;
        UINT kind, gpus, primary;
        UINT hudMode, lineMode;  // settings words 22, 23
        UINT configFlags, infoFlags, word219;
        bool made;
        UINT firstGpu, mode, hudAllowed;
        bool foreignBit;
    };
    const UINT foreign = tdn::kMgpuConfigGpu0Foreign;
    // The last four rows take the foreign bit apart: it needs the config flag, info bit 3 and a
    // nonzero word 219 together, and each of the last three rows withholds one of them. The HUD
    // rows show that modes 1 and 2 permit the surface and 3 does not, while line modes 2 and 3
    // permit it without a HUD mode. Line mode 0 leaves the policy in mode 1.
    static const Case kCases[] = {
        {"kind 0", 0, 2, 1, 0, 0, 0, 0, 1, false, 0, 0, 0, false},
        {"kind 3, no multi-GPU", 3, 2, 1, 0, 0, 0, 0, 1, false, 0, 0, 0, false},
        {"kind 6, unknown", 6, 2, 1, 0, 0, 0, 0, 1, false, 0, 0, 0, false},
        {"AFR on the primary GPU", 1, 2, 1, 0, 0, 0, 0, 1, true, 1, 1, 0, false},
        {"pass-through on the primary GPU", 2, 3, 1, 0, 0, 0, 0, 1, true, 1, 1, 0, false},
        {"pass-through, primary 3 on two GPUs", 2, 2, 3, 0, 0, 0, 0, 1, true, 1, 1, 0, false},
        {"application control on GPU 0", 4, 2, 1, 0, 0, 0, 0, 1, true, 0, 1, 0, false},
        {"compositor on GPU 0", 5, 2, 1, 0, 0, 0, 0, 1, true, 0, 1, 0, false},
        {"HUD mode 1", 1, 2, 0, 1, 0, 0, 0, 1, true, 0, 1, 1, false},
        {"HUD mode 2", 1, 2, 0, 2, 0, 0, 0, 1, true, 0, 1, 1, false},
        {"HUD mode 3", 1, 2, 0, 3, 0, 0, 0, 1, true, 0, 1, 0, false},
        {"line mode 2 without HUD mode", 2, 2, 0, 0, 2, 0, 0, 1, true, 0, 2, 1, false},
        {"line mode 3", 2, 2, 0, 0, 3, 0, 0, 1, true, 0, 3, 1, false},
        {"line mode 4", 2, 2, 0, 0, 4, 0, 0, 1, true, 0, 4, 0, false},
        {"foreign GPU 0, info bit 3", 5, 2, 0, 0, 0, foreign, 1u << 3, 1, true, 0, 1, 0, true},
        {"foreign GPU 0 without info bit 3", 5, 2, 0, 0, 0, foreign, 1u << 2, 1, true, 0, 1, 0, false},
        {"info bit 3 on an own GPU 0", 5, 2, 0, 0, 0, 0, 1u << 3, 1, true, 0, 1, 0, false},
        {"foreign GPU 0, word 219 off", 5, 2, 0, 0, 0, foreign, 1u << 3, 0, true, 0, 1, 0, false},
    };
    // Create depends on a registered policy factory, so this must come before the first row.
    tdn::RegisterBasePolicy();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new device for every row, so flags and masks set by one policy cannot leak into the
        // next.
        FlavourOnAdapter f(c.gpus);
        // The adapter is filled in before Create because the policy derives its first GPU, modes
        // and present flags while it is being created.
        f.adapter->PrimaryGpu = c.primary;
        f.adapter->Config.Flags = c.configFlags;
        f.adapter->Info.Flags = c.infoFlags;
        SetWords(f.adapter, {{tdn::MgpuSettings::HudMode, c.hudMode},
                             {tdn::MgpuSettings::HudLineMode, c.lineMode},
                             {tdn::MgpuSettings::PresentFlagWord219, c.word219}});
        tdn::MgpuPolicy* p = tdn::MgpuPolicy::Create(f.device, c.kind);
        ASSERT_EQ(p != nullptr, c.made);
        if (!p) {
            // A refused kind must leave the device as it was, without the immediate-state flag.
            EXPECT_EQ(f.device->DeviceFlags & tdn::kDeviceFlagImmediateState, 0u);
            // Needed here as well, because `continue` skips the clean-up at the end of the loop.
            DropWords(f.adapter);
            continue;
        }
        EXPECT_EQ(p->Device, f.device);
        EXPECT_NE(f.device->DeviceFlags & tdn::kDeviceFlagImmediateState, 0u);
        EXPECT_EQ(p->CurrentGpu, c.firstGpu);
        // The masks hold a single bit: first GPU 1 gives 1 << 1 = 0x2. With immediate state on,
        // the device's policy and broadcast masks both match it.
        EXPECT_EQ(p->GpuMask, 1u << c.firstGpu);
        EXPECT_EQ(f.device->PolicyGpuMask, 1u << c.firstGpu);
        EXPECT_EQ(f.device->BroadcastGpuMask, 1u << c.firstGpu);
        EXPECT_EQ(p->Mode, c.mode);
        EXPECT_EQ(p->HudSurfaceAllowed, c.hudAllowed);
        // The logo atlas is built together with the permission for the text bitmap.
        EXPECT_EQ(p->LogoBitmap != nullptr, c.hudAllowed == 1);
        EXPECT_EQ((p->PresentFlags & tdn::kPresentFlagForeignGpu0) != 0, c.foreignBit);
        EXPECT_NE(p->SyncObjectTable, nullptr);
        // Alternate-frame rendering asks for a copy engine on every GPU by default.
        EXPECT_EQ(p->NeedsCopyEngine(0), c.kind == tdn::PolicyKindAfr ? 1u : 0u);
        // The three answers are joined with OR, so one comparison requires all of them to be 0.
        EXPECT_EQ(p->IsAfrEnabled() | p->UsesSharedEngine() | p->IsQueryOverridden(nullptr), 0u);
        // The policy goes first, while the settings it was created with still exist.
        tdn::MgpuPolicy::Destroy(p);
        DropWords(f.adapter);
    }
}

// Without immediate state changes the broadcast mask stays empty while the policy mask follows
// the GPU; arguments without bit 0 clear the device's flag.
TEST(PolicyCreateTest, WithoutImmediateStateTheBroadcastMaskStaysEmpty) {
    tdn::RegisterBasePolicy();
    FlavourOnAdapter f(2);
    tdn::MgpuPolicy* p = tdn::MgpuPolicy::Create(f.device, tdn::PolicyKindAfr);
    ASSERT_NE(p, nullptr);
    // Create has switched the flag on, so it is cleared by hand to see SetCurrentGpu without it:
    // GPU 1 gives policy mask 1 << 1 = 2 and broadcast mask 0.
    f.device->DeviceFlags &= ~tdn::kDeviceFlagImmediateState;
    p->SetCurrentGpu(1);
    EXPECT_EQ(f.device->PolicyGpuMask, 2u);
    EXPECT_EQ(f.device->BroadcastGpuMask, 0u);
    // Set again so that Init has something to clear; otherwise the check after it would pass
    // without Init doing anything.
    f.device->DeviceFlags |= tdn::kDeviceFlagImmediateState;
    // The leading 0 is the word whose bit 0 is clear, which asks for no immediate state.
    const tdn::PolicyInitArgs args = {0, 1};
    p->Init(&args);
    EXPECT_EQ(f.device->DeviceFlags & tdn::kDeviceFlagImmediateState, 0u);
    EXPECT_EQ(f.device->PolicyGpuMask, 2u);
    EXPECT_EQ(f.device->BroadcastGpuMask, 0u);
    tdn::MgpuPolicy::Destroy(p);
}

// The policy escape reaches the kernel driver once for the process, even from devices made at
// the same time, and its answer holds for every later device; word 220 off sends nothing. The
// machine provides the kernel driver that the flavour devices' escapes reach.
class PolicyEscapeTest : public CoreFixture {
protected:
    // The escape's answer is kept for the whole process, so an earlier test that made a policy may
    // have settled it. Forgetting it here makes the first policy of each test ask again, and by
    // then Build has set up the machine that will answer.
    void SetUp() override {
        tdn::RegisterBasePolicy();
        Build(DeviceOptions{});
        tdn::ResetPolicyEscapeAnswer();
    }
    // Both the refusal and the remembered answer outlive the fixture's device. They are undone so
    // that later tests in the process start with a willing driver and an open question.
    void TearDown() override {
        simkmd::RefusePolicyInitEscape(false);
        tdn::ResetPolicyEscapeAnswer();
        CoreFixture::TearDown();
    }
    // Policies for `count` devices made on as many threads at once; their PresentFlags bit 3.
    static std::vector<bool> MadeTogether(UINT count) {
        // The devices are made one by one on this thread, so that the new threads compete in
        // Create and nowhere else. They live until the function returns, after their policies are
        // destroyed.
        std::vector<std::unique_ptr<FlavourOnAdapter>> devices;
        for (UINT i = 0; i < count; ++i) devices.push_back(std::make_unique<FlavourOnAdapter>(2));
        // One slot per thread, so the results need no lock.
        std::vector<tdn::MgpuPolicy*> policies(count, nullptr);
        std::atomic<UINT> ready{0};
        std::vector<std::thread> threads;
        for (UINT i = 0; i < count; ++i) {
            // `i` is captured by value because the loop goes on changing it while the threads run.
            threads.emplace_back([&, i] {
                // A starting gate: each thread reports in and spins until all `count` have, so the
                // calls to Create overlap as closely as possible.
                ++ready;
                while (ready.load() < count) std::this_thread::yield();
                policies[i] = tdn::MgpuPolicy::Create(devices[i]->device, tdn::PolicyKindPassthrough);
            });
        }
        // The slots may be read only after the joins, which also make the threads' writes visible
        // here.
        for (std::thread& t : threads) t.join();
        std::vector<bool> bits;
        for (tdn::MgpuPolicy* p : policies) {
            // A policy that could not be made counts as false, so it fails a test that expects the
            // bit.
            bits.push_back(p && (p->PresentFlags & tdn::kPresentFlagEscapeAnswered) != 0);
            tdn::MgpuPolicy::Destroy(p);
        }
        return bits;
    }
    // Picks the policy escapes out of the machine's log by their code, since device set-up may log
    // others.
    static std::vector<simkmd::EscapeRecord> PolicyEscapes() {
        std::vector<simkmd::EscapeRecord> out;
        for (const simkmd::EscapeRecord& e : simkmd::Escapes()) {
            if (e.code == 0x1002703u) out.push_back(e);
        }
        return out;
    }
};

TEST_F(PolicyEscapeTest, SentOnceForDevicesMadeTogetherAndItsAnswerKept) {
    // Drops what building the device logged, so that PolicyEscapes() returns this test's packets
    // alone.
    simkmd::ClearLog();
    const unsigned before = simkmd::PolicyInitEscapes();
    // Four threads race for one question: a single escape is sent, and the three policies that did
    // not send it still carry its answer.
    EXPECT_EQ(MadeTogether(4), std::vector<bool>(4, true));
    EXPECT_EQ(simkmd::PolicyInitEscapes(), before + 1);
    // The kernel driver serves the packet only when every word is as it must be.
    const std::vector<simkmd::EscapeRecord> sent = PolicyEscapes();
    // Asserted, because the lines below read sent[0].
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].result, STATUS_SUCCESS);
    EXPECT_EQ(sent[0].packetSize, 348u);
    EXPECT_EQ(sent[0].requestKind, 3u);
    EXPECT_EQ(sent[0].inSize, 64u);
    EXPECT_EQ(sent[0].outSize, 72u);
    // A refusal now changes nothing: the answer was decided.
    simkmd::RefusePolicyInitEscape(true);
    // Two more devices still get the bit and the count stays at before + 1, so the driver was not
    // asked a second time.
    EXPECT_EQ(MadeTogether(2), std::vector<bool>(2, true));
    EXPECT_EQ(simkmd::PolicyInitEscapes(), before + 1);
}

TEST_F(PolicyEscapeTest, ARefusalClearsTheBitForEveryDevice) {
    const unsigned before = simkmd::PolicyInitEscapes();
    // Set before the first policy is made, so the refusal itself becomes the answer that is kept.
    simkmd::RefusePolicyInitEscape(true, STATUS_NO_MEMORY);
    EXPECT_EQ(MadeTogether(3), std::vector<bool>(3, false));
    EXPECT_EQ(simkmd::PolicyInitEscapes(), before + 1);
    simkmd::RefusePolicyInitEscape(false);
    // The driver would accept now, yet the bit stays clear and no escape is added: a refusal is
    // remembered just as a success is.
    EXPECT_EQ(MadeTogether(1), std::vector<bool>(1, false));
    EXPECT_EQ(simkmd::PolicyInitEscapes(), before + 1);
}

TEST_F(PolicyEscapeTest, Word220OffSendsNothingAndLeavesTheQuestionOpen) {
    const unsigned before = simkmd::PolicyInitEscapes();
    {
        // The inner scope ends this device before the next one is made, so the word set to 0
        // affects this policy only.
        FlavourOnAdapter f(2);
        SetWords(f.adapter, {{tdn::MgpuSettings::PresentEscapeWord220, 0}});
        tdn::MgpuPolicy* p = tdn::MgpuPolicy::Create(f.device, tdn::PolicyKindDwm);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->PresentFlags & tdn::kPresentFlagEscapeAnswered, 0u);
        tdn::MgpuPolicy::Destroy(p);
        DropWords(f.adapter);
    }
    EXPECT_EQ(simkmd::PolicyInitEscapes(), before);
    // This device has default settings. It sends the escape and gets the bit, which shows that the
    // switched-off word did not store an answer.
    EXPECT_EQ(MadeTogether(1), std::vector<bool>(1, true));
    EXPECT_EQ(simkmd::PolicyInitEscapes(), before + 1);
}

TEST(BasePolicyTest, DrawsOnEachGpuOfItsMaskAndCreatesByPurpose) {
    tdn::RegisterBasePolicy();
    FlavourOnAdapter f(3);
    f.device->Policy = tdn::MgpuPolicy::Create(f.device, tdn::kModeAppControl);
    ASSERT_NE(f.device->Policy, nullptr);
    // Drops anything logged during creation, leaving the log to the draw.
    f.TakeCalls();
    int record = 0;
    // 0x5 has bits 0 and 2 set, so one Draw on the device becomes a draw on GPU 0 and one on GPU
    // 2, with GPU 1 passed over.
    f.device->Policy->GpuMask = 0x5;
    f.device->Draw(&record);
    EXPECT_EQ(f.TakeCalls(), (std::vector<std::string>{"DrawOnGpu:0", "DrawOnGpu:2"}));

    const UINT purposes[] = {1, 2, 5};
    // The policy reads the purpose from the first word behind the pointer and answers as the
    // device does, so the address of a bare UINT is enough of a description here.
    for (UINT purpose : purposes) {
        EXPECT_EQ(f.device->Policy->GetCreateMask(&purpose), f.device->GetGpuMaskForPurpose(purpose));
        EXPECT_EQ(f.device->Policy->GetStateCreateMask(&purpose), f.device->GetGpuMaskForPurpose(purpose));
    }
    // A query description with context-type bit 4 takes the policy's mask.
    tdn::MgpuQueryDesc desc = {0, 0, 0, 5, 0x10};
    EXPECT_EQ(f.device->Policy->GetQueryCreateMask(&desc), 0x5u);
    // Bit 4 is clear in this value, so the policy's 0x5 no longer applies and the mask covers all
    // three GPUs.
    desc.ContextType = 0xFF000000u;
    EXPECT_EQ(f.device->Policy->GetQueryCreateMask(&desc), 0x7u);
    tdn::MgpuPolicy::Destroy(f.device->Policy);
    // Cleared so that the device does not keep a pointer to the destroyed policy while the flavour
    // is taken down.
    f.device->Policy = nullptr;
}

// The base masks: all slots, the current GPU, the map GPU of a shared resource, the surface
// shown by several GPUs only in a full-screen presentation, the stand-in's flush mask.
TEST(PolicyMaskTest, TheBaseMasksFollowTheAdapterTheCurrentGpuAndTheSurface) {
    tdn::RegisterBasePolicy();
    FlavourOnAdapter f(2);
    // Three slots against the flavour's two GPUs: the all-GPU mask is then (1 << 3) - 1 = 0x7,
    // which shows that it follows the slot count.
    f.adapter->GpuSlotCount = 3;
    // 0x3 differs from the slot mask 0x7 and from the current GPU's 0x2, so the flush mask cannot
    // pass by matching one of those.
    f.device->ActiveGpuMask = 0x3;
    tdn::MgpuPolicy* p = tdn::MgpuPolicy::Create(f.device, tdn::PolicyKindAfr);
    ASSERT_NE(p, nullptr);
    auto* base = static_cast<tdn::BasePolicy*>(p);
    EXPECT_EQ(p->GetAllGpuMask(), 0x7u);
    // GPU 1 stays current for the rest of the test. In the table below a private resource
    // therefore maps on GPU 1, and a shared one stands out by mapping on GPU 0.
    p->SetCurrentGpu(1);
    EXPECT_EQ(p->GetCurrentGpuMask(), 0x2u);
    EXPECT_EQ(p->GetWorkGpuMask(), 0x2u);
    EXPECT_EQ(p->GetFlushGpuMask(0, 0), 0x3u);

    struct Case {
        const char* name;
        UINT properties;
        UINT source;       // the surface's video-present source
        UINT shownBy;      // that source's display-GPU mask (0: no entry)
        UINT presentFlags;
        UINT mapGpu;
        UINT onSeveral;
    };
    const UINT kWindowed = 0, kFullScreen = 1;
    // onSeveral is 1 in a single row, where three things meet: a full-screen presentation, an
    // entry for the source, and more than one bit in its mask. 0x3 has two bits, 0x2 has one, and
    // source 5 has no entry at all.
    static const Case kCases[] = {
        {"private resource maps on the current GPU", 0, tdn::kNoVidPnSource, 0, kFullScreen, 1, 0},
        {"shared resource maps on GPU 0", tdn::kResShared, tdn::kNoVidPnSource, 0, kFullScreen, 0, 0},
        {"full-screen surface shown by two GPUs", tdn::kResPrimary, 4, 0x3, kFullScreen, 1, 1},
        {"windowed surface shown by two GPUs", tdn::kResPrimary, 4, 0x3, kWindowed, 1, 0},
        {"full-screen surface shown by GPU 1", tdn::kResPrimary, 4, 0x2, kFullScreen, 1, 0},
        {"full-screen surface without an entry", tdn::kResPrimary, 5, 0, kFullScreen, 1, 0},
    };
    // The callback returns a record to the private heap when the table lets go of it, so records
    // must be allocated there.
    const tdn::HashTableDesc table = {0, tdn::kHashKindIdentity, 4, 0, 4, 0, [](void* v) { tdn::PrivateHeapFree(v); }};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        f.device->OutputGpuMasks = tdn::HashTableCreate(&table);
        ASSERT_NE(f.device->OutputGpuMasks, nullptr);
        // Mask 0 stands for no entry: nothing is inserted and the policy's lookup of the source
        // has to miss.
        if (c.shownBy) {
            auto* record = static_cast<tdn::DisplayGpuRecord*>(tdn::PrivateHeapAlloc(sizeof(tdn::DisplayGpuRecord)));
            *record = {c.shownBy, nullptr, 0, 0, 0};
            // The key is the source id, passed by address. Once inserted, the record belongs to
            // the table and is released with it.
            ASSERT_EQ(tdn::HashTableInsert(f.device->OutputGpuMasks, record, &c.source), 0u);
        }
        tdn::MgpuResourceDesc desc = Describe(3, 28, 16, 16, tdn::kUsageDefault, c.properties);
        desc.VidPnSourceId = c.source;
        TestResource* r = TestResource::Make(desc);
        ASSERT_NE(r, nullptr);
        r->Desc = desc;
        r->GpuMask = 0x3;
        // Replaces the whole word, so present flags left over from the policy's creation have no
        // part in the row's result.
        p->PresentFlags = c.presentFlags;
        EXPECT_EQ(base->GetMapGpu(r), c.mapGpu);
        EXPECT_EQ(p->IsSurfaceOnSeveralGpus(r), c.onSeveral);
        r->Destroy(f.device);
        // Each row has its own table, so the entry for source 4 cannot be found by a later row
        // that expects another mask or none.
        tdn::HashTableDestroy(f.device->OutputGpuMasks);
        f.device->OutputGpuMasks = nullptr;
    }
    // No surface is a valid question and gives 0. The table is gone by now too.
    EXPECT_EQ(p->IsSurfaceOnSeveralGpus(nullptr), 0u);
    tdn::MgpuPolicy::Destroy(p);
}

// ---------------------------------------------------------------------------------------------
// Element layouts and shaders made on the policy's masks

template <typename Base>
class Stored final : public Base {
public:
    // Takes its memory from the private heap, to match the PrivateHeapFree in DeletingDestructor,
    // and gives null when the allocation fails.
    static Stored* Make() {
        void* memory = tdn::PrivateHeapAlloc(sizeof(Stored));
        return memory ? ::new (memory) Stored() : nullptr;
    }
    // Bit 0 of flags decides whether the block is freed after the destructor has run or is left to
    // the caller.
    void DeletingDestructor(UINT flags) override {
        this->~Stored();
        if (flags & 1u) tdn::PrivateHeapFree(this);
    }
};

// Stands in for the service that answers shader information. Its state is static because the table
// slot holds a plain function pointer, and atomic so that an answer given on another thread can be
// read by the test. The GPU starts at 99, which no device here has.
struct ShaderInfoService {
    static inline std::atomic<int> calls{0};
    static inline std::atomic<UINT> gpu{99};
    static inline std::atomic<UINT64> handle{0};
    static inline std::atomic<bool> workerParked{false};
    static inline tdn::MtWorkerThread* worker = nullptr;
    static UINT Answer(void*, void* record) {
        auto* r = static_cast<tdn::QopShaderInfoRecord*>(record);
        ++calls;
        gpu = r->Gpu;
        handle = r->Handle;
        // Sampled during the call, because the stall may be over once it returns: a request of 1
        // with nothing left in progress means the worker is parked. Without a worker to watch the
        // result is false.
        workerParked = worker && worker->StallRequest.load() == 1 && worker->StallInProgress.load() == 0;
        // Two different values, so the test notices if they end up swapped in InfoA and InfoB.
        r->ValueA = 0x11;
        r->ValueB = 0x22;
        return 0;
    }
};

class CreationMaskTest : public CoreFixture {
protected:
    void Make(UINT configFlags = 0) {
        tdn::RegisterBasePolicy();
        DeviceOptions o;
        o.configFlags = configFlags;
        Build(o);
        // A copy, so that replacing one slot leaves the adapter's own table intact; the Qop object
        // is pointed at the copy below. Slots other than the replaced one behave as before.
        table_ = adapter_->QopServices;
        table_.Slots[tdn::kQopGetShaderInfo] = &ShaderInfoService::Answer;
        device_->Qop->Table = &table_;
        device_->Policy = tdn::MgpuPolicy::Create(device_, tdn::kModeAfr);
        ASSERT_NE(device_->Policy, nullptr);
        // Reset last, so that calls made while the device and policy were set up do not count
        // towards a row.
        ShaderInfoService::calls = 0;
    }
    // Also called by hand after each row of the table test, so it can run again with no device
    // left; hence the check. The adapter's table is put back and the policy destroyed before the
    // base class takes the device down.
    void TearDown() override {
        if (device_) {
            if (device_->Qop) device_->Qop->Table = &adapter_->QopServices;
            tdn::MgpuPolicy::Destroy(device_->Policy);
            device_->Policy = nullptr;
        }
        CoreFixture::TearDown();
    }
    tdn::QopServiceTable table_ = {};
};

TEST_F(CreationMaskTest, ALayoutFailingOnGpu1KeepsItsGpu0HandleForDestroy) {
    Make();
    auto* layout = Stored<tdn::MgpuElementLayout>::Make();
    tdn::MgpuObjectCreateDesc desc = {5, 0, 0, 0, nullptr, nullptr};
    // GPU 0 is served first and succeeds, then GPU 1 fails. Init reports 0 but keeps the object
    // and its GPU 0 handle, so releasing them is left to the caller.
    device_->FailCreateOnGpu = 1;
    EXPECT_EQ(tdn::InitElementLayoutObject(layout, device_, &desc), 0u);
    EXPECT_NE(layout->GpuHandles[0], 0u);
    EXPECT_EQ(layout->GpuHandles[1], 0u);
    // Clears the two creation attempts, leaving the log to the destroy call.
    device_->ClearCalls();
    tdn::DestroyElementLayoutObject(layout, device_);
    EXPECT_EQ(device_->Calls(), std::vector<std::string>{"DestroyElementLayoutOnGpu:0"});
}

// The shader information: asked on the lowest GPU of PolicyGpuMask with that GPU's worker parked,
// unless GPU 0 is foreign and primary, the mask is empty or the shader has no handle there.
TEST_F(CreationMaskTest, ShaderInformationIsAskedOnTheLowestPolicyGpuThatHoldsTheShader) {
    // `asked` is the expected number of service calls. `gpu` names the GPU expected to be asked
    // and also picks the worker to watch; it has no meaning as a result when asked is 0.
    struct Case {
        const char* name;
        UINT configFlags;
        UINT purpose;     // the creation mask
        UINT policyMask;  // PolicyGpuMask
        bool slot14;
        int asked;
        UINT gpu;
    };
    // Policy mask 0x2 leads to GPU 1, and 0x3 to GPU 0 as its lowest bit. In the fourth row
    // purpose 1 makes no shader on GPU 1, the GPU that mask 0x2 points to, so there is no handle
    // to ask about.
    static const Case kCases[] = {
        {"GPU 1 of the policy", 0, 5, 0x2, true, 1, 1},
        {"lowest of two", 0, 5, 0x3, true, 1, 0},
        {"empty policy mask", 0, 5, 0x0, true, 0, 0},
        {"no handle on the policy GPU", 0, 1, 0x2, true, 0, 0},
        {"GPU 0 foreign and primary", tdn::kMgpuConfigGpu0Foreign, 5, 0x1, true, 0, 0},
        {"the layer's slot 14", 0, 5, 0x1, false, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Make(c.configFlags);
        // Puts the adapter's own entry back in the copy, so the counting service cannot be reached
        // in this row.
        if (!c.slot14) table_.Slots[tdn::kQopGetShaderInfo] = adapter_->QopServices.Slots[tdn::kQopGetShaderInfo];
        // Overrides the mask the policy set when Make created it, so it has to come after Make and
        // before the shader is initialised.
        device_->PolicyGpuMask = c.policyMask;
        ShaderInfoService::worker = device_->GpuMt.GpuQueues[c.gpu];
        auto* shader = Stored<tdn::MgpuShader>::Make();
        tdn::MgpuObjectCreateDesc desc = {c.purpose, 0, 3, 0, nullptr, nullptr};
        // Creation reports 1 in every row: going without the shader information is not a failure.
        ASSERT_EQ(tdn::InitShaderObject(shader, device_, &desc), 1u);
        EXPECT_EQ(shader->ShaderKind, 3u);
        EXPECT_EQ(shader->CreateMask, device_->GetGpuMaskForPurpose(c.purpose));
        EXPECT_EQ(ShaderInfoService::calls.load(), c.asked);
        if (c.asked) {
            EXPECT_EQ(ShaderInfoService::gpu.load(), c.gpu);
            // The handle must be the asked GPU's own, since each GPU has its own copy of the
            // shader.
            EXPECT_EQ(ShaderInfoService::handle.load(), shader->GpuHandles[c.gpu]);
            EXPECT_TRUE(ShaderInfoService::workerParked.load());
            EXPECT_EQ(shader->InfoA, 0x11u);
            EXPECT_EQ(shader->InfoB, 0x22u);
        } else {
            // All bits set marks information that was not obtained; an unasked shader must keep
            // this value in both words.
            EXPECT_EQ(shader->InfoA, 0xFFFFFFFFu);
            EXPECT_EQ(shader->InfoB, 0xFFFFFFFFu);
        }
        tdn::DestroyShaderObject(shader, device_);
        // The worker belongs to the device that TearDown is about to end, so the static pointer
        // must not outlast it.
        ShaderInfoService::worker = nullptr;
        TearDown();
    }
}

}  // namespace
}  // namespace coretest
