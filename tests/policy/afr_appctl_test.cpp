// Application control of AFR transfers over the test flavour and the simulated GPUs: the
// brackets of a resource per frame move its bytes to the coming frames' GPUs with the resource's
// cross-GPU objects waited and signalled on the right GPUs, the transfer log the application
// reads, the capability answers and driver extensions 23/1 and 23/2.
#include "afr_fixture.h"

#include "core/qop_device.h"
#include "core/xfer_request.h"
#include "mt/gpu_queues.h"
#include "simgpu/simgpu.h"

#include <cstring>
#include <string>
#include <vector>

namespace coretest {
namespace {

using tdn::kXferType1StepPeer2Peer;
using tdn::kXferType2StepBroadcast;
using tdn::kXferType2StepNoBroadcast;

class AfrAppCtlTest : public AfrFixture {
protected:
    void TearDown() override {
        simgpu::ClearFailures();
        AfrFixture::TearDown();
    }

    // AFR in force on `gpus` GPUs with application control on.
    void MakeInForce(UINT gpus, const std::map<UINT, UINT>& words = {}, const AfrGroup& group = {}) {
        Make(gpus, words, group);
        if (HasFatalFailure()) return;
        policy_->AfrState |= tdn::kAfrStateInForce;
        policy_->EnableAfrControl(nullptr);
        policy_->SetCurrentGpu(0);
    }

    // A texture of the transfer type (and creation hint) on every GPU, each copy with its own
    // bytes, valid everywhere.
    TestResource* Controlled(UINT type, UINT hint = 0, UINT width = 32, UINT height = 16) {
        tdn::MgpuResourceDesc desc = Describe(3, kTextureFormat, width, height);
        desc.XferType = type;
        desc.FlavourWords104[tdn::kDescSecondCreationHint] = hint;
        TestResource* r = TestResource::Make(desc);
        EXPECT_NE(r, nullptr);
        if (!r) return nullptr;
        EXPECT_EQ(r->Init(device_, &desc, nullptr), 0u);
        r->EnsureGpuInstances(device_);
        resources_.push_back(r);
        for (UINT g = 0; g < device_->GpuCount(); ++g) EXPECT_TRUE(device_->WriteCopy(Handle(r, g), Pattern(r, 100 + g)));
        r->GpuValidMask = (1u << device_->GpuCount()) - 1;
        return r;
    }

    std::vector<BYTE> Pattern(const TestResource* r, UINT seed) const {
        std::vector<BYTE> bytes(Bytes(r, 0).size());
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = BYTE((i * 13 + seed * 57) & 0xFF);
        return bytes;
    }

    // The work queued on the GPUs run.
    void Settle() {
        tdn::GpuMtFlushAll(&device_->GpuMt);
        if (device_->Qop) device_->Qop->Drain();
    }

    // The next frame's GPU taken, as the present takes it.
    void Rotate() {
        UINT next = 0, counter = 0;
        policy_->NextRenderGpu(&next, &counter);
        policy_->ExtraFrameCounter = counter;
        policy_->SetCurrentGpu(next);
    }

    // Per GPU the cross-GPU steps it ran since the log was cleared: "wait", "signal" (with
    // ":1" on the copy-engine context) and "copy" (a copy the GPU made).
    static std::vector<std::vector<std::string>> Steps(UINT gpus) {
        std::vector<std::vector<std::string>> steps(gpus);
        for (const simgpu::Call& c : simgpu::Log()) {
            if (c.gpu >= gpus) continue;
            const std::string flags = c.Arg("flags") ? ":1" : "";
            if (c.function == "QopSyncWait") steps[c.gpu].push_back("wait" + flags);
            if (c.function == "QopSyncSignal") steps[c.gpu].push_back("signal" + flags);
            if (c.function == "QopTransfer") steps[c.gpu].push_back("copy");
        }
        return steps;
    }

    // One frame of the application on the current GPU: it ends the writes (taking what earlier
    // frames sent), writes its own bytes, begins the access (sending them on) and ends it.
    void AppFrame(TestResource* r, UINT seed, const tdn::TransferRegion* entries = nullptr, UINT count = 0) {
        policy_->EndWrites(r, nullptr);
        Settle();
        ASSERT_TRUE(device_->WriteCopy(Handle(r, policy_->CurrentGpu), Pattern(r, seed)));
        tdn::XferAccessArgs access = {r, entries, count};
        policy_->BeginAllAccess(&access);
        policy_->EndAllAccess(r, nullptr);
        Settle();
    }
};

struct FrameCase {
    const char* name;
    UINT gpus;
    UINT type;
    UINT frames;
};

class AfrAppCtlFrameTest : public AfrAppCtlTest, public testing::WithParamInterface<FrameCase> {};

// Each frame's GPU finds the bytes the previous frame wrote on another GPU, and the waits of
// every GPU are answered by signals made before them (a wait without its signal would stall the
// simulated GPU for good).
TEST_P(AfrAppCtlFrameTest, EachFrameFindsThePreviousFramesBytes) {
    const FrameCase& c = GetParam();
    MakeInForce(c.gpus);
    if (HasFatalFailure()) return;
    TestResource* r = Controlled(c.type);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->XferArea, nullptr);
    for (UINT frame = 0; frame < c.frames; ++frame) {
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        const UINT cur = policy_->CurrentGpu;
        EXPECT_EQ(cur, frame % c.gpus);
        AppFrame(r, frame);
        if (HasFatalFailure()) return;
        Rotate();
        // The next frame's GPU holds this frame's bytes once it ended its writes.
        policy_->EndWrites(r, nullptr);
        Settle();
        EXPECT_EQ(Bytes(r, policy_->CurrentGpu), Pattern(r, frame));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Types, AfrAppCtlFrameTest,
    testing::Values(FrameCase{"peer_two_gpus", 2, kXferType1StepPeer2Peer, 5},
                    FrameCase{"peer_four_gpus", 4, kXferType1StepPeer2Peer, 9},
                    FrameCase{"staged_two_gpus", 2, kXferType2StepNoBroadcast, 5},
                    FrameCase{"staged_four_gpus", 4, kXferType2StepNoBroadcast, 9},
                    FrameCase{"broadcast_two_gpus", 2, kXferType2StepBroadcast, 5},
                    FrameCase{"broadcast_four_gpus", 4, kXferType2StepBroadcast, 9}),
    [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });


struct StepCase {
    const char* name;
    UINT gpus;
    UINT type;
    UINT hint;
    UINT frame;  // the frame whose steps are read; the frames before it run first
    std::vector<std::vector<std::string>> steps;
};

// The order of one frame's cross-GPU steps on each GPU's log: the GPU that renders the frame
// first waits for what the earlier frames sent it and for the GPUs that must be done with its
// last copy, then copies and signals; no other GPU does anything.
TEST_F(AfrAppCtlTest, EachFramesStepsRunInOrderOnItsGpu) {
    using V = std::vector<std::string>;
    const StepCase cases[] = {
        // Peer copies: the first frame copies to GPU 1 and signals its arrival, then GPU 1's
        // release; the second waits for the arrival and the release, copies back and signals.
        {"peer, first frame", 2, kXferType1StepPeer2Peer, 0, 0, {V{"copy", "signal", "signal"}, V{}}},
        {"peer, second frame", 2, kXferType1StepPeer2Peer, 0, 1, {V{}, V{"wait", "wait", "copy", "signal", "signal"}}},
        {"peer, third frame", 2, kXferType1StepPeer2Peer, 0, 2, {V{"wait", "wait", "copy", "signal", "signal"}, V{}}},
        // With the hint the copy is fenced by the GPU's own hint objects on its copy engine; the
        // end of writes takes the second one back (the first wait of the third frame).
        {"peer with the hint, first frame", 2, kXferType1StepPeer2Peer, 1, 0,
         {V{"signal", "wait:1", "copy", "signal:1", "signal:1", "signal"}, V{}}},
        {"peer with the hint, third frame", 2, kXferType1StepPeer2Peer, 1, 2,
         {V{"wait", "wait", "wait", "signal", "wait:1", "copy", "signal:1", "signal:1", "signal"}, V{}}},
        // Staged copies: the first step and the signal to the next GPU; the next GPU waits,
        // takes the second step, which signals the source's wait object, then stages its own.
        {"staged, first frame", 2, kXferType2StepNoBroadcast, 0, 0, {V{"copy", "signal"}, V{}}},
        {"staged, second frame", 2, kXferType2StepNoBroadcast, 0, 1, {V{}, V{"wait", "copy", "signal", "copy", "signal"}}},
        {"staged, third frame", 2, kXferType2StepNoBroadcast, 0, 2,
         {V{"wait", "copy", "signal", "wait", "copy", "signal"}, V{}}},
        // Broadcast on four GPUs: one first step for all three others, one signal each.
        {"broadcast, first frame", 4, kXferType2StepBroadcast, 0, 0, {V{"copy", "signal", "signal", "signal"}, V{}, V{}, V{}}},
        {"broadcast, third frame", 4, kXferType2StepBroadcast, 0, 2,
         {V{}, V{}, V{"wait", "wait", "copy", "copy", "copy", "signal", "signal", "signal"}, V{}}},
        // The cycle's fifth frame back on GPU 0: three second steps (the first finishes GPU 1's
        // destinations, which signals its three wait objects), then GPU 0 waits for the three
        // GPUs that took its last staged copy before it stages again.
        {"broadcast, fifth frame", 4, kXferType2StepBroadcast, 0, 4,
         {V{"wait", "wait", "wait", "copy", "signal", "signal", "signal", "copy", "copy", "wait", "wait", "wait", "copy",
            "signal", "signal", "signal"},
          V{}, V{}, V{}}},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        MakeInForce(c.gpus);
        if (HasFatalFailure()) return;
        TestResource* r = Controlled(c.type, c.hint);
        ASSERT_NE(r, nullptr);
        for (UINT f = 0; f < c.frame; ++f) {
            AppFrame(r, f);
            Rotate();
        }
        simgpu::ClearLog();
        AppFrame(r, c.frame);
        EXPECT_EQ(Steps(c.gpus), c.steps);
        ReleaseResources();
        TearDownInitialisedDevice();
    }
}

// The hint's second object is left signalled for the GPU's next end of writes, which takes it.
TEST_F(AfrAppCtlTest, TheHintStaysPendingFromTheCopyToTheEndOfWrites) {
    MakeInForce(2);
    TestResource* r = Controlled(kXferType1StepPeer2Peer, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(policy_->IsXferHintPending(r, 0));
    tdn::XferAccessArgs access = {r, nullptr, 0};
    policy_->BeginAllAccess(&access);
    EXPECT_TRUE(policy_->IsXferHintPending(r, 0));
    EXPECT_FALSE(policy_->IsXferHintPending(r, 1));
    simgpu::ClearLog();
    policy_->EndWrites(r, nullptr);
    Settle();
    EXPECT_FALSE(policy_->IsXferHintPending(r, 0));
    EXPECT_EQ(Steps(2), (std::vector<std::vector<std::string>>{{"wait"}, {}}));
}

// The on-demand transfers leave the application's resources alone; a resource of the default
// type is still made valid where it is read.
TEST_F(AfrAppCtlTest, OnDemandTransfersSkipApplicationControlledResources) {
    struct Case {
        const char* name;
        UINT type;
        bool copied;
    };
    const Case cases[] = {
        {"default type", tdn::kXferTypeDefault, true},
        {"peer", kXferType1StepPeer2Peer, false},
        {"staged", kXferType2StepNoBroadcast, false},
        {"broadcast", kXferType2StepBroadcast, false},
    };
    MakeInForce(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestResource* r = Controlled(c.type);
        ASSERT_NE(r, nullptr);
        r->GpuValidMask = 0x1;
        const std::vector<BYTE> before = Bytes(r, 1);
        simgpu::ClearLog();
        policy_->MakeResourceValid(r, 0x2, tdn::kReasonClassDraw | tdn::kReasonStageView);
        Settle();
        EXPECT_EQ(simgpu::CallCount("QopTransfer") > 0, c.copied);
        EXPECT_EQ(Bytes(r, 1) == Bytes(r, 0), c.copied);
        if (!c.copied) {
            EXPECT_EQ(Bytes(r, 1), before);
        }
    }
}

// While AFR is not in force a peer resource's begin only takes what it owes (the arrival of a
// copy nobody took, its own release) and copies nothing; the staged types do nothing at all.
TEST_F(AfrAppCtlTest, BeginningWhileAfrIsNotInForceOnlyWaits) {
    MakeInForce(2);
    TestResource* peer = Controlled(kXferType1StepPeer2Peer);
    TestResource* staged = Controlled(kXferType2StepNoBroadcast);
    ASSERT_TRUE(peer && staged);
    // A frame on GPU 0 copies to GPU 1; GPU 1 never takes it, and GPU 0 still owes its release.
    tdn::XferAccessArgs access = {peer, nullptr, 0};
    policy_->BeginAllAccess(&access);
    policy_->SetCurrentGpu(1);
    policy_->EndAllAccess(peer, nullptr);
    policy_->SetCurrentGpu(0);
    // Not in force the next GPU is the adapter's primary GPU: GPU 1 here.
    adapter_->PrimaryGpu = 1;
    policy_->AfrState &= ~tdn::kAfrStateInForce;
    Settle();
    simgpu::ClearLog();
    policy_->BeginAllAccess(&access);
    tdn::XferAccessArgs stagedAccess = {staged, nullptr, 0};
    policy_->BeginAllAccess(&stagedAccess);
    Settle();
    EXPECT_EQ(Steps(2), (std::vector<std::vector<std::string>>{{"wait", "wait"}, {}}));
    EXPECT_EQ(peer->IsXferAccessOpen(0, 1), 0u);
}

// An asymmetric pair whose start GPU renders two frames in a row: its first frame copies to
// itself, its second to the other GPU.
TEST_F(AfrAppCtlTest, AnAsymmetricPairsStartGpuCopiesToItselfFirst) {
    MakeInForce(2);
    policy_->StartGpu = 0;
    policy_->ExtraFrames = 1;
    policy_->ExtraFrameCounter = 0;
    TestResource* r = Controlled(kXferType1StepPeer2Peer);
    ASSERT_NE(r, nullptr);
    std::vector<UINT> targets;
    for (UINT frame = 0; frame < 3; ++frame) {
        simgpu::ClearLog();
        AppFrame(r, frame);
        for (const simgpu::Call& c : simgpu::Log()) {
            if (c.function == "QopTransfer") targets.push_back(UINT(c.Arg("dstGpu")));
        }
        // The second frame's bytes reached GPU 1, which renders the third.
        if (frame == 1) {
            EXPECT_EQ(Bytes(r, 1), Pattern(r, 1));
        }
        Rotate();
    }
    EXPECT_EQ(targets, (std::vector<UINT>{0, 1, 0}));
}

// Entries of the application's access list that name a subresource or a rectangle outside the
// resource are not copied; the others are.
TEST_F(AfrAppCtlTest, AccessListEntriesOutsideTheResourceAreNotCopied) {
    static const UINT inside[4] = {0, 0, 16, 8};
    static const UINT whole[4] = {0, 0, 32, 16};
    static const UINT beyond[4] = {0, 0, 33, 16};
    static const UINT inverted[4] = {16, 0, 8, 16};
    static const UINT empty[4] = {4, 4, 4, 8};
    struct Case {
        const char* name;
        tdn::TransferRegion entry;
        bool copied;
    };
    const Case cases[] = {
        {"the whole subresource", {0, 0, nullptr, nullptr, 1}, true},
        {"a rectangle inside", {0, 0, inside, nullptr, 1}, true},
        {"the full rectangle", {0, 0, whole, nullptr, 1}, true},
        {"a subresource past the last", {1, 1, nullptr, nullptr, 1}, false},
        {"a destination subresource past the last", {0, 7, nullptr, nullptr, 1}, false},
        {"a rectangle wider than the resource", {0, 0, beyond, nullptr, 1}, false},
        {"an inverted rectangle", {0, 0, inverted, nullptr, 1}, false},
        {"an empty rectangle", {0, 0, empty, nullptr, 1}, false},
    };
    for (UINT type : {kXferType1StepPeer2Peer, kXferType2StepNoBroadcast}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << type << ": " << c.name);
            MakeInForce(2);
            if (HasFatalFailure()) return;
            TestResource* r = Controlled(type);
            ASSERT_NE(r, nullptr);
            simgpu::ClearLog();
            AppFrame(r, 7, &c.entry, 1);
            EXPECT_EQ(simgpu::CallCount("QopTransfer") > 0, c.copied);
            Rotate();
            policy_->EndWrites(r, nullptr);
            Settle();
            EXPECT_EQ(Bytes(r, 1) != Pattern(r, 101), c.copied);
            ReleaseResources();
            TearDownInitialisedDevice();
        }
    }
}

// A refused signal or copy costs the frame its bytes but no GPU waits for good, and later frames
// move the bytes again.
TEST_F(AfrAppCtlTest, ARefusedSignalOrCopyStallsNoGpu) {
    struct Case {
        const char* name;
        UINT type;
        const char* call;
    };
    const Case cases[] = {
        {"peer, a signal", kXferType1StepPeer2Peer, "QopSyncSignal"},
        {"peer, the copy", kXferType1StepPeer2Peer, "QopTransfer"},
        {"staged, a signal", kXferType2StepNoBroadcast, "QopSyncSignal"},
        {"staged, the first step", kXferType2StepNoBroadcast, "QopTransfer"},
        {"broadcast, a wait", kXferType2StepBroadcast, "QopSyncWait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeInForce(2);
        if (HasFatalFailure()) return;
        TestResource* r = Controlled(c.type);
        ASSERT_NE(r, nullptr);
        AppFrame(r, 0);
        Rotate();
        simgpu::FailCall(c.call, 0, 1);
        AppFrame(r, 1);
        simgpu::ClearFailures();
        Rotate();
        for (UINT frame = 2; frame < 5; ++frame) {
            AppFrame(r, frame);
            Rotate();
        }
        policy_->EndWrites(r, nullptr);
        Settle();
        EXPECT_EQ(Bytes(r, policy_->CurrentGpu), Pattern(r, 4));
        ReleaseResources();
        TearDownInitialisedDevice();
    }
}

// The log operations' answers in turn, with the log allowed and with settings word 126 at 0.
TEST_F(AfrAppCtlTest, TheLogIsStartedAndStoppedOnceEach) {
    struct Step {
        const char* name;
        int op;  // 0 start, 1 stop, 2 read
        HRESULT result;
        UINT logging;
    };
    const Step allowed[] = {
        {"stopping a log never started", 1, E_FAIL, 0}, {"starting", 0, S_OK, 1},
        {"starting again", 0, E_FAIL, 1},              {"reading", 2, S_OK, 1},
        {"stopping", 1, S_OK, 0},                      {"stopping again", 1, E_FAIL, 0},
        {"starting after the stop", 0, S_OK, 1},
    };
    const Step forbidden[] = {
        {"starting", 0, HRESULT(50), 0}, {"stopping", 1, HRESULT(50), 0}, {"reading", 2, HRESULT(50), 0}};
    struct Run {
        UINT word;
        const Step* steps;
        size_t count;
    };
    for (const Run& run : {Run{1, allowed, std::size(allowed)}, Run{0, forbidden, std::size(forbidden)}}) {
        MakeInForce(2, {{tdn::MgpuSettings::XferLogAllowed, run.word}});
        if (HasFatalFailure()) return;
        for (size_t i = 0; i < run.count; ++i) {
            const Step& s = run.steps[i];
            SCOPED_TRACE(testing::Message() << "word 126 = " << run.word << ": " << s.name);
            UINT count = 0;
            tdn::XferLogRequest read = {nullptr, &count};
            const HRESULT hr = s.op == 0 ? policy_->StartXferLog(nullptr)
                               : s.op == 1 ? policy_->StopXferLog(nullptr)
                                           : policy_->GetXferLog(&read);
            EXPECT_EQ(hr, s.result);
            EXPECT_EQ(policy_->IsXferLogging(), s.logging ? TRUE : FALSE);
        }
        TearDownInitialisedDevice();
    }
}

// The log the application reads: every record when it only asks the number, the records with
// transfers in the entries it gave room for, each entry in the application's layout.
TEST_F(AfrAppCtlTest, TheLogListsWhatWasTransferred) {
    MakeInForce(2, {{tdn::MgpuSettings::XferLogAllowed, 1}});
    ASSERT_EQ(policy_->StartXferLog(nullptr), S_OK);
    TestResource* peer = Controlled(kXferType1StepPeer2Peer, 0, 32, 16);
    TestResource* staged = Controlled(kXferType2StepBroadcast, 0, 8, 4);
    TestResource* idle = Controlled(kXferType2StepNoBroadcast, 0, 16, 16);
    ASSERT_TRUE(peer && staged && idle);
    peer->Desc.CpuAccess = 0x1;
    peer->Desc.PropertyFlags |= (1u << 11) | 0x5u;
    // Three frames of the peer and the broadcast resource; one frame of the third, whose one
    // logged transfer is not counted yet.
    for (UINT frame = 0; frame < 3; ++frame) {
        AppFrame(peer, frame);
        AppFrame(staged, frame);
        if (frame == 0) AppFrame(idle, frame);
        Rotate();
    }
    // Without an array: the number of records, the one without a counted transfer included.
    UINT count = 0;
    tdn::XferLogRequest ask = {nullptr, &count};
    ASSERT_EQ(policy_->GetXferLog(&ask), S_OK);
    EXPECT_EQ(count, 3u);
    // No count pointer: refused.
    tdn::XferLogRequest noCount = {nullptr, nullptr};
    EXPECT_EQ(policy_->GetXferLog(&noCount), E_INVALIDARG);
    EXPECT_EQ(policy_->GetXferLog(nullptr), E_INVALIDARG);

    struct Case {
        const char* name;
        UINT room;
        UINT written;
    };
    const Case cases[] = {{"room for one", 1, 1}, {"room for all", 3, 2}, {"room for more", 8, 2}, {"no room", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One entry more than the room, marked, to see nothing is written past it.
        std::vector<BYTE> entries(size_t(c.room + 1) * tdn::kXferLogEntryBytes, 0xEE);
        count = c.room;
        tdn::XferLogRequest read = {entries.data(), &count};
        ASSERT_EQ(policy_->GetXferLog(&read), S_OK);
        EXPECT_EQ(count, c.written);
        for (size_t i = size_t(c.written) * tdn::kXferLogEntryBytes; i < entries.size(); ++i) {
            ASSERT_EQ(entries[i], 0xEE) << "byte " << i;
        }
        if (c.written < 2) continue;
        auto u32 = [&](UINT entry, UINT offset) {
            UINT v = 0;
            std::memcpy(&v, entries.data() + entry * tdn::kXferLogEntryBytes + offset, sizeof v);
            return v;
        };
        auto u64 = [&](UINT entry) {
            UINT64 v = 0;
            std::memcpy(&v, entries.data() + entry * tdn::kXferLogEntryBytes, sizeof v);
            return v;
        };
        // In log order: the peer resource, then the broadcast one.
        EXPECT_EQ(u64(0), peer->ResourceId);
        EXPECT_EQ(u64(1), staged->ResourceId);
        // Logged before each of the three copies: the count of the two before the last.
        EXPECT_EQ(u32(0, 8), 2u);
        EXPECT_EQ(u32(0, 12), 32u);
        EXPECT_EQ(u32(0, 16), 16u);
        EXPECT_EQ(u32(1, 12), 8u);
        EXPECT_EQ(u32(1, 16), 4u);
        EXPECT_EQ(u32(0, 20), peer->Desc.Depth);
        EXPECT_EQ(u32(0, 24), peer->Desc.ArraySize);
        EXPECT_EQ(u32(0, 28), peer->Desc.MipLevels);
        EXPECT_EQ(u32(0, 32), device_->FormatTranslator->MapFormat(UINT(peer->Desc.Format)));
        EXPECT_EQ(u32(0, 36), peer->Desc.Usage);
        // Bits 0 and 2 as they are, unordered access as 0x80; CPU read as 0x20000.
        EXPECT_EQ(u32(0, 40), 0x85u);
        EXPECT_EQ(u32(0, 44), 0x20000u);
        EXPECT_EQ(u32(0, 52), kXferType1StepPeer2Peer);
        EXPECT_EQ(u32(1, 52), kXferType2StepBroadcast);
    }
}

// The capability answers: the GPU count (which marks the query), control switched on, and
// whether the group alternates symmetrically.
TEST_F(AfrAppCtlTest, TheCapabilityAnswers) {
    for (UINT gpus : {2u, 4u}) {
        SCOPED_TRACE(testing::Message() << gpus << " GPUs");
        Make(gpus);
        if (HasFatalFailure()) return;
        EXPECT_EQ(policy_->GpuCountQueried, 0u);
        EXPECT_EQ(policy_->GetAfrGpuCount(nullptr), gpus);
        EXPECT_EQ(policy_->GpuCountQueried, 1u);
        EXPECT_EQ(policy_->IsAfrControlEnabled(), 0u);
        policy_->EnableAfrControl(nullptr);
        EXPECT_EQ(policy_->IsAfrControlEnabled(), 1u);
        TearDownInitialisedDevice();
    }
    struct Case {
        const char* name;
        UINT word125;
        UINT symmetric, asymmetricPair, extraFrames;
        BOOL answer;
    };
    const Case cases[] = {
        {"a symmetric group", 1, 1, 0, 0, TRUE},
        {"a symmetric group, word 125 = 0", 0, 1, 0, 0, FALSE},
        {"an asymmetric pair without extra frames", 1, 0, 1, 0, TRUE},
        {"an asymmetric pair with an extra frame", 1, 0, 1, 1, FALSE},
        {"neither", 1, 0, 0, 0, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(2, {{tdn::MgpuSettings::AsymmetricAfrWord125, c.word125}});
        if (HasFatalFailure()) return;
        adapter_->Symmetric = c.symmetric;
        adapter_->AsymmetricPair = c.asymmetricPair;
        policy_->ExtraFrames = c.extraFrames;
        EXPECT_EQ(policy_->IsSymmetricAfr(), c.answer);
        TearDownInitialisedDevice();
    }
}

// Driver extensions 23/1 and 23/2 ask the adapter's GPUs in index order until one answers.
TEST_F(AfrAppCtlTest, Extensions23AskTheGpusUntilOneAnswers) {
    struct Case {
        const char* name;
        UINT gpus;
        std::vector<UINT> answers;
        UINT result;
        UINT asked;  // mask
    };
    const Case cases[] = {
        {"none answers", 2, {0, 0}, 0, 0x3},
        {"GPU 0 answers", 2, {7, 9}, 7, 0x1},
        {"GPU 2 answers", 4, {0, 0, 5, 6}, 5, 0x7},
        {"GPU 3 answers", 4, {0, 0, 0, 3}, 3, 0xF},
    };
    for (const Case& c : cases) {
        for (UINT sub : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", 23/" << sub);
            MakeInForce(c.gpus);
            if (HasFatalFailure()) return;
            for (UINT g = 0; g < c.gpus; ++g) device_->ExtensionAnswers[g] = c.answers[g];
            device_->ClearCalls();
            int argument = 0;
            const UINT result = sub == 1 ? policy_->DxExtCmd23Sub1(&argument) : policy_->DxExtCmd23Sub2(&argument);
            EXPECT_EQ(result, c.result);
            const std::string name = sub == 1 ? "DxExtCmd23Sub1OnGpu" : "DxExtCmd23Sub2OnGpu";
            EXPECT_EQ(Named({name.c_str()}), CallsOn(name, c.asked));
            TearDownInitialisedDevice();
        }
    }
}

}  // namespace
}  // namespace coretest
