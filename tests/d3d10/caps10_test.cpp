// The device's answers for its GPUs and its present-time services over the simulated drivers,
// with the escapes reaching the simulated kernel driver: the gamma caps of the display GPUs,
// device functions 167 and 174, the state tests, the periodic present check and the
// frame-latency escape with its queued-limit fallback and the frame-query wait.
#include "dispatch_fixture.h"

#include "base/heap.h"
#include "base/kmt_adapter.h"
#include "core/mgpu_resource.h"
#include "d3d10/state_objects10.h"
#include "policy/base_policy.h"
#include "ddi/d3d10umddi_states.h"
#include "ddi10/direct_ddi10.h"
#include "settings/mgpu_settings.h"
#include "simkmd/simkmd.h"
#include "win32/failpoints.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

namespace d3d10test {
namespace {

using namespace tdn;

// The runtime's escape callback as the runtime serves it: D3DKMTEscape on the kernel adapter.
KmtAdapter* gKmt = nullptr;
// Serves the escape on the adapter in `gKmt` and ignores the handle passed in. The packet pointer
// is handed on as it is, so an answer written by the simulated kernel lands in the caller's own
// buffer. Without an adapter or record it answers E_FAIL, and a failing NTSTATUS is reduced to
// E_FAIL too.
HRESULT APIENTRY ForwardEscape(HANDLE, const D3DDDICB_ESCAPE* e) {
    if (!gKmt || !e) return E_FAIL;
    D3DKMT_ESCAPE k = {};
    k.hAdapter = gKmt->hAdapter;
    k.Type = D3DKMT_ESCAPE_DRIVERPRIVATE;
    // The flags must travel with the packet: FrameLatencyEscapes recognises its escapes by them
    // alone.
    k.Flags = e->Flags;
    k.pPrivateDriverData = e->pPrivateDriverData;
    k.PrivateDriverDataSize = e->PrivateDriverDataSize;
    return NT_SUCCESS(gKmt->Thunks().Escape(&k)) ? S_OK : E_FAIL;
}

// Reads the 32-bit word at index `word`, so word 52 is at byte 208 and needs a packet of at least
// 212 bytes. A shorter packet gives 0, which looks the same as a word that holds 0.
UINT Word(const simkmd::EscapeRecord& r, UINT word) {
    UINT v = 0;
    if (r.packet.size() >= (word + 1) * 4) std::memcpy(&v, r.packet.data() + word * 4, sizeof v);
    return v;
}

// Picks the logged escapes with this code, in log order. Packets of four bytes or fewer are left
// out; a frame-latency escape is one of these, as its packet is just the value.
std::vector<simkmd::EscapeRecord> EscapesOf(UINT code) {
    std::vector<simkmd::EscapeRecord> out;
    for (const simkmd::EscapeRecord& r : simkmd::Escapes()) {
        if (r.code == code && r.packet.size() > 4) out.push_back(r);
    }
    return out;
}

// Picks escapes by their ChangeFrameLatency flag instead of by code, because their four-byte
// packet holds nothing but the latency value.
std::vector<simkmd::EscapeRecord> FrameLatencyEscapes() {
    std::vector<simkmd::EscapeRecord> out;
    for (const simkmd::EscapeRecord& r : simkmd::Escapes()) {
        D3DDDI_ESCAPEFLAGS flags = {};
        flags.Value = r.flags;
        if (flags.ChangeFrameLatency) out.push_back(r);
    }
    return out;
}

// A resource of the core's own kind: its description and sync flags, and the GPUs it was asked
// its handle on.
class PlainResource final : public MgpuResource {
public:
    void* GetAllocationRef(UINT, UINT, void* out) override { return out; }
    void RotateIdentities(MgpuDevice*, UINT, UINT) override {}
    MgpuAllocation* CreateAllocation(MgpuDevice*) override { return nullptr; }
    UINT ReleaseAllocation(MgpuDevice*, MgpuAllocation*) override { return 1; }
    // Notes the GPU and answers handle 0, so a test can tell which GPU was chosen from the
    // resource's side as well as from the driver's call log.
    UINT64 GetGpuHandle(MgpuDevice*, UINT gpu) override {
        asked.push_back(gpu);
        return 0;
    }
    std::vector<UINT> asked;
};

// The base policy: event queries answered by every GPU that ended them.
class FramePolicy final : public BasePolicy {
public:
    // The mask is read from the device once, here, so the device must already have its GPUs: build
    // it first, then the policy.
    explicit FramePolicy(MgpuDevice* device) : BasePolicy(device) { GpuMask = device->AllGpusMask(); }
};

// Fixture for a device over simulated GPUs whose escapes end in the simulated kernel log. A test
// calls BuildGpus first, then adjusts settings, configuration and outputs on the built adapter,
// and reads the logs last. Table-driven tests call TearDown and SetUp after each case, since gtest
// runs them only around the whole test; the closing SetUp leaves a state that gtest's own TearDown
// can take down.
class CapsTest : public DispatchFixture {
protected:
    // The machine and the kernel simulation are put back to their starting state before the base
    // fixture's SetUp runs, so nothing from an earlier case is there when it starts.
    void SetUp() override {
        tdnwin32::ResetMachine();
        simkmd::Install();
        simkmd::Reset();
        DispatchFixture::SetUp();
        // Each supported version stands in the upper 32 bits of its entry. The two listed are the
        // interfaces the tests build with: 0xB0020 by default and 0xB0027 for device function 174.
        simgpu::SetSupportedVersions({UINT64(0xB0020) << 32, UINT64(0xB0027) << 32});
    }
    // The output table and the kernel adapter hang from objects that the base TearDown takes down,
    // so they are released first and their pointers cleared. The null checks let this run after a
    // test that never built a device or set outputs.
    void TearDown() override {
        if (device_ && device_->OutputGpuMasks) {
            HashTableDestroy(device_->OutputGpuMasks);
            device_->OutputGpuMasks = nullptr;
        }
        if (sim_ && sim_->Adapter && sim_->Adapter->Kmt) {
            sim_->Adapter->Kmt->Release();
            sim_->Adapter->Kmt = nullptr;
        }
        gKmt = nullptr;
        DispatchFixture::TearDown();
    }
    // Builds the device with `gpus` GPUs of one interface version, then connects it to the
    // simulated kernel: an adapter for escapes, a callback table with ForwardEscape in it, and a
    // runtime device that holds the context handle.
    void BuildGpus(UINT gpus, UINT workers = 0, UINT iface = 0xB0020) {
        DispatchOptions o;
        o.interfaces.assign(gpus, iface);
        o.workers = workers;
        Build(o);
        ASSERT_NE(device_, nullptr);
        gKmt = CreateKmtAdapter(0);
        ASSERT_NE(gKmt, nullptr);
        sim_->Adapter->Kmt = gKmt;
        // The table is copied whole and then changed in one place, so the other callbacks keep
        // working as the base fixture set them. The device keeps a pointer to `kt_`, which
        // therefore has to be a member and not a local.
        std::memcpy(&kt_, device_->RuntimeCallbacks.KtCallbacks, sizeof kt_);
        kt_.pfnEscapeCb = &ForwardEscape;
        device_->RuntimeCallbacks.KtCallbacks = &kt_;
        // The runtime's own device object holds its context handle at byte 112.
        std::memcpy(runtimeDevice_ + 112, &kContext, sizeof kContext);
        device_->RuntimeCallbacks.hRTDevice = runtimeDevice_;
        // Drops whatever building the device logged, so the tests count just the calls they cause
        // themselves.
        simkmd::ClearLog();
    }
    void SetWord(UINT word, UINT value) { sim_->Adapter->Settings->SetWord(word, value, SettingSource::Registry); }
    void SetKmdInterface(UINT version) {
        sim_->Adapter->Info.Flags |= kInfoFlagInterfaceVersion;
        sim_->Adapter->Info.KmdInterfaceVersion = version;
    }
    // Output id -> the mask of the GPUs that drive it.
    void SetOutputs(const std::vector<std::pair<UINT, UINT>>& outputs) {
        // The last field is the callback that frees a value with PrivateHeapFree, so each value
        // put in the table must come from PrivateHeapAlloc.
        HashTableDesc desc = {0, kHashKindIdentity, 4, 0, 4, 0, [](void* v) { PrivateHeapFree(v); }};
        device_->OutputGpuMasks = HashTableCreate(&desc);
        ASSERT_NE(device_->OutputGpuMasks, nullptr);
        for (const auto& [id, mask] : outputs) {
            auto* value = static_cast<UINT*>(PrivateHeapAlloc(sizeof(UINT)));
            ASSERT_NE(value, nullptr);
            *value = mask;
            // The key is passed by address and is the four-byte output id; a result of 0 means the
            // entry went in.
            ASSERT_EQ(HashTableInsert(device_->OutputGpuMasks, value, &id), 0u);
        }
    }

    // An arbitrary handle value. It is written into `runtimeDevice_`, and the frame-latency test
    // expects to find it again as the device of the queued-limit request.
    static constexpr UINT kContext = 0x40000C01;
    D3DDDI_DEVICECALLBACKS kt_ = {};
    alignas(8) BYTE runtimeDevice_[256] = {};
};

// --- gamma caps ----------------------------------------------------------------------------------

TEST_F(CapsTest, GammaCapsInLdModeVisitTheDisplayGpusFromTheHighestEachWithItsEscape) {
    struct Case {
        const char* what;
        UINT configFlags;
        std::vector<std::pair<UINT, UINT>> outputs;
        std::vector<UINT> foreignWords;  // word 52 of each gamma escape, in order
    };
    // The masks of all outputs together give the display GPUs. In the first case 0x1 and 0x2 make
    // 0x3: GPU 1 goes first with word 0, then GPU 0 with word 1 because it is foreign. In the
    // third, 0x1 and 0x4 make 0x5, so GPU 2 and GPU 0 are visited and GPU 1 is skipped. In the
    // last, both outputs are on GPU 1, and a single display GPU sends no gamma escape.
    const Case cases[] = {
        {"LD mode, outputs on GPUs 0 and 1, GPU 0 foreign", kMgpuConfigLdMode | kMgpuConfigGpu0Foreign,
         {{1, 0x1}, {2, 0x2}}, {0, 1}},
        {"LD mode, GPU 0 the maker's", kMgpuConfigLdMode, {{1, 0x1}, {2, 0x2}}, {0, 0}},
        {"LD mode, three GPUs, GPU 1 drives nothing", kMgpuConfigLdMode | kMgpuConfigGpu0Foreign,
         {{1, 0x1}, {2, 0x4}}, {0, 1}},
        {"no LD mode: the lowest GPU alone", kMgpuConfigGpu0Foreign, {{1, 0x1}, {2, 0x2}}, {}},
        {"LD mode with one display GPU", kMgpuConfigLdMode, {{1, 0x2}, {2, 0x2}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BuildGpus(3);
        sim_->Adapter->Config.Flags = c.configFlags;
        SetOutputs(c.outputs);
        DXGI_GAMMA_CONTROL_CAPABILITIES caps = {};
        DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS args = {reinterpret_cast<DXGI_DDI_HDEVICE>(device_), &caps};
        const auto entry = reinterpret_cast<PFNDDXGIDDI_GET_GAMMA_CONTROL_CAPS>(
            LockedDdi10::Set().Dxgi[UINT(DxgiMember::GetGammaCaps)]);
        entry(&args);
        EXPECT_TRUE(TryEnterCriticalSection(&device_->DeviceLock));
        LeaveCriticalSection(&device_->DeviceLock);
        const auto escapes = EscapesOf(simkmd::kEscapeGammaCaps);
        // The count has to match before the loop, which indexes the expected words by escape.
        ASSERT_EQ(escapes.size(), c.foreignWords.size());
        for (size_t i = 0; i < escapes.size(); ++i) {
            EXPECT_EQ(escapes[i].packetSize, 308u);
            EXPECT_EQ(escapes[i].result, STATUS_SUCCESS);
            EXPECT_EQ(escapes[i].statusWord, simkmd::kStatusServed);
            EXPECT_EQ(Word(escapes[i], 52), c.foreignWords[i]) << i;
            // Words 54 and 55 together hold a 64-bit address. It must be that of the caller's own
            // caps structure, not of a copy, on each GPU visited.
            UINT64 pointer = 0;
            std::memcpy(&pointer, escapes[i].packet.data() + 54 * 4, sizeof pointer);
            EXPECT_EQ(pointer, reinterpret_cast<UINT64>(&caps));
        }
        TearDown();
        SetUp();
    }
}

TEST_F(CapsTest, TheDxgiEntriesRefuseAMissingRecord) {
    BuildGpus(2);
    // The direct and the locked entry sets are separate tables, so each has to refuse a null
    // record for itself.
    for (const EntrySet10* set : {&DirectDdi10::Set(), &LockedDdi10::Set()}) {
        SCOPED_TRACE(set->Name);
        const auto gamma = reinterpret_cast<PFNDDXGIDDI_GET_GAMMA_CONTROL_CAPS>(set->Dxgi[UINT(DxgiMember::GetGammaCaps)]);
        const auto mode = reinterpret_cast<PFNDDXGIDDI_SETDISPLAYMODE>(set->Dxgi[UINT(DxgiMember::SetDisplayMode)]);
        EXPECT_EQ(gamma(nullptr), E_INVALIDARG);
        EXPECT_EQ(mode(nullptr), E_INVALIDARG);
    }
    EXPECT_TRUE(EscapesOf(simkmd::kEscapeGammaCaps).empty());
}

// Slot 193 answers the window of a DXGI present or Present1 record from its context; a blit,
// a layer present, a kind it does not know, or a record without a context has none.
TEST_F(CapsTest, OnlyPresentAndPresent1RecordsGiveTheirContextsWindow) {
    BuildGpus(2);
    MgpuDevice* slots = device_;
    // A made-up handle that is only compared, so no real window is needed.
    const HWND window = reinterpret_cast<HWND>(UINT_PTR(0x5A10));
    const MgpuPresentContext context = {window};
    const struct {
        UINT kind;
        bool shows;
    } cases[] = {{0, false}, {1, true}, {2, false}, {3, true}, {4, false}, {0xFFFFFFFF, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const MgpuPresentWindowRecord record = {c.kind, &context};
        EXPECT_EQ(slots->GetPresentWindow(&record), c.shows ? window : nullptr);
        const MgpuPresentWindowRecord noContext = {c.kind, nullptr};
        EXPECT_EQ(slots->GetPresentWindow(&noContext), nullptr);
    }
    EXPECT_EQ(slots->GetPresentWindow(nullptr), nullptr);
}

// --- device functions 167 and 174 -------------------------------------------------------------------

TEST_F(CapsTest, DeviceFunction167ReachesEveryGpuOfTheAdapterThroughItsWorker) {
    BuildGpus(3, 3);
    // Mask 0x5 names GPUs 0 and 2, so GPU 1 must see no call although the device was built with
    // it.
    sim_->Adapter->GpuMask = 0x5;
    device_->DeviceFunc167(7);
    // The calls are queued to the workers, so the queues have to be emptied before the logs are
    // read.
    Drain();
    for (unsigned g = 0; g < 3; ++g) {
        const auto calls = Calls(g);
        unsigned seen = 0;
        for (const simgpu::Call& call : calls) {
            if (call.function != "DeviceFunc167") continue;
            ++seen;
            EXPECT_EQ(call.Arg("a1"), 7u);
            EXPECT_NE(call.thread, GetCurrentThreadId()) << "queued to the GPU's worker";
        }
        EXPECT_EQ(seen, g == 1 ? 0u : 1u) << "GPU " << g;
    }
}

TEST_F(CapsTest, DeviceFunction174RunsOnTheLowestGpuOfTheOutput) {
    struct Case {
        const char* what;
        UINT outputId;
        unsigned gpu;
    };
    // Output 7 has mask 0x6, whose lowest set bit is GPU 1. An empty mask, an id that is not in
    // the table and the id 0xFFFFFFFF all fall back to GPU 0.
    const Case cases[] = {
        {"an output on GPUs 1 and 2", 7, 1},
        {"an output of no GPU", 8, 0},
        {"an unknown output", 9, 0},
        {"no output", 0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BuildGpus(3, 0, 0xB0027);
        SetOutputs({{7, 0x6}, {8, 0}});
        PlainResource resource;
        // The last argument needs more than 32 bits, so a value cut to 32 bits on its way to the
        // driver would show in the check of `c`.
        device_->DeviceFunc174(&resource, 11, c.outputId, 13, 0x1234567890ull);
        // A null resource is allowed: this call still reaches the driver, which makes two calls on
        // the chosen GPU, while `asked` holds just the one entry from the call before.
        device_->DeviceFunc174(nullptr, 1, c.outputId, 2, 3);
        EXPECT_EQ(resource.asked, std::vector<UINT>{c.gpu});
        for (unsigned g = 0; g < 3; ++g) {
            std::vector<simgpu::Call> seen;
            for (const simgpu::Call& call : Calls(g)) {
                if (call.function == "DeviceFunc174") seen.push_back(call);
            }
            ASSERT_EQ(seen.size(), g == c.gpu ? 2u : 0u) << "GPU " << g;
            if (seen.empty()) continue;
            EXPECT_EQ(seen[0].Arg("a"), 11u);
            EXPECT_EQ(seen[0].Arg("output"), c.outputId);
            EXPECT_EQ(seen[0].Arg("b"), 13u);
            EXPECT_EQ(seen[0].Arg("c"), 0x1234567890ull);
        }
        TearDown();
        SetUp();
    }
}

// --- state tests --------------------------------------------------------------------------------

TEST_F(CapsTest, StateTestsReadTheBoundDescriptionsAndTheFirstViewport) {
    BuildGpus(2);
    // The block points at the description bytes inside the two state objects, which are built in
    // aligned stack buffers; those buffers must live as long as the block is queried.
    MgpuStateBlock block = {};
    alignas(MgpuDepthStencilState) BYTE dsMemory[sizeof(MgpuDepthStencilState)];
    auto* ds = new (dsMemory) MgpuDepthStencilState();
    alignas(MgpuBlendState) BYTE blendMemory[sizeof(MgpuBlendState)];
    auto* blend = new (blendMemory) MgpuBlendState();

    struct DepthCase {
        UINT depthEnable, writeMask, func, stencilEnable;
        UINT8 stencilWriteMask;
        BOOL writes;
    };
    // Depth is written when the test is on, the write mask is set and the comparison can pass; 1
    // is "never" and 2 is "less". Stencil counts on its own when enabled with a nonzero write
    // mask, so the fifth row is TRUE with depth switched off altogether.
    const DepthCase depthCases[] = {
        {1, 1, 2, 0, 0, TRUE},     // less-than with writes on
        {1, 1, 1, 0, 0, FALSE},    // never passes
        {1, 0, 2, 0, 0, FALSE},    // write mask zero
        {0, 1, 2, 0, 0, FALSE},    // depth off
        {0, 0, 1, 1, 0xFF, TRUE},  // stencil writes
        {0, 0, 1, 1, 0, FALSE},    // stencil without a write mask
    };
    block.DepthStencilState = ds->Body.Desc;
    for (const DepthCase& c : depthCases) {
        D3D10_DDI_DEPTH_STENCIL_DESC d = {};
        d.DepthEnable = c.depthEnable;
        d.DepthWriteMask = c.writeMask;
        d.DepthFunc = c.func;
        d.StencilEnable = c.stencilEnable;
        d.StencilWriteMask = c.stencilWriteMask;
        // Rewrites the bytes the block already points to, so the next query sees the new
        // description without binding it again.
        std::memcpy(ds->Body.Desc, &d, sizeof d);
        EXPECT_EQ(device_->IsDepthStencilWriteEnabled(&block), c.writes)
            << c.depthEnable << c.writeMask << c.func << c.stencilEnable << int(c.stencilWriteMask);
    }

    // Each target is judged by its own write mask, even though IndependentBlendEnable stays 0
    // here: target 3 is TRUE with mask 0x1 and target 1 is FALSE with mask 0.
    D3D11_1_DDI_BLEND_DESC b = {};
    b.RenderTarget[0].RenderTargetWriteMask = 0xF;
    b.RenderTarget[3].RenderTargetWriteMask = 0x1;
    std::memcpy(blend->Body.Desc, &b, sizeof b);
    block.BlendState = blend->Body.Desc;
    const BOOL expected[8] = {TRUE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE};
    for (UINT t = 0; t < 8; ++t) EXPECT_EQ(device_->IsRenderTargetWriteEnabled(&block, t), expected[t]) << t;
    // A description holds eight targets, so index 8 is one past the end and must answer FALSE.
    EXPECT_FALSE(device_->IsRenderTargetWriteEnabled(&block, 8));

    // No state object bound: the default state writes depth and every channel.
    block.DepthStencilState = nullptr;
    block.BlendState = nullptr;
    EXPECT_TRUE(device_->IsDepthStencilWriteEnabled(&block));
    EXPECT_TRUE(device_->IsRenderTargetWriteEnabled(&block, 2));

    PlainResource target;
    target.Desc.Width = 640;
    target.Desc.Height = 480;
    struct ViewportCase {
        UINT syncFlags;
        MgpuViewport viewport;
        BOOL partial;
    };
    // With sync flag 0x2 a viewport is partial when it leaves any of the 640x480 target uncovered.
    // An X of 8 misses the left columns although the width is still 640, and a Y of 0.5 already
    // counts. 800x600 reaches past the target and covers it, so it is not partial.
    const ViewportCase viewportCases[] = {
        {0x2, {0, 0, 640, 480, 0, 1}, FALSE},
        {0x2, {0, 0, 320, 480, 0, 1}, TRUE},
        {0x2, {0, 0, 640, 240, 0, 1}, TRUE},
        {0x2, {8, 0, 640, 480, 0, 1}, TRUE},
        {0x2, {0, 0.5f, 640, 480, 0, 1}, TRUE},
        {0x2, {0, 0, 800, 600, 0, 1}, FALSE},
        {0x0, {8, 8, 10, 10, 0, 1}, FALSE},  // not a target the rule watches
    };
    block.ViewportCount = 1;
    for (const ViewportCase& c : viewportCases) {
        target.SyncFlags = c.syncFlags;
        block.Viewports[0] = c.viewport;
        EXPECT_EQ(device_->IsPartialViewport(&target, &block), c.partial)
            << c.viewport.X << "," << c.viewport.Y << " " << c.viewport.Width << "x" << c.viewport.Height;
    }
    EXPECT_FALSE(device_->IsPartialViewport(nullptr, &block));
}

// --- present synchronisation ------------------------------------------------------------------------

TEST_F(CapsTest, PresentSyncDoesNothingWithoutAFlagForANonWindowedPolicy) {
    BuildGpus(2);
    // These settings would lead to traffic if a present argument were set: with word 61 nonzero
    // and interface 0x2400, the frame-latency test below gets one escape per present. Both
    // arguments are 0 here, so nothing may go out.
    SetWord(MgpuSettings::ThreadingEscapeEnable, 1);
    SetWord(MgpuSettings::PeriodicEscapeWord184, 0);
    SetWord(MgpuSettings::PresentSyncWord61, 3);
    SetKmdInterface(0x2400);
    for (int i = 0; i < 4; ++i) device_->PresentSync(0, 0);
    EXPECT_TRUE(simkmd::Escapes().empty());
    EXPECT_TRUE(simkmd::QueuedLimitRequests().empty());
    EXPECT_EQ(device_->PresentRequest, 0u);
}

TEST_F(CapsTest, ThePeriodicPresentCheckGoesOutEveryTwelfthPresentAndItsAnswerAsksForSyncPresents) {
    struct Case {
        const char* what;
        bool reply;        // the kernel driver answers 1, 5
        bool failCheck;    // the second check escape fails
        unsigned checks, syncs;
    };
    // Over 24 presents there are two checks, and each answered request brings one sync escape. In
    // the last case the check at present 24 fails, which leaves the one sync from present 12.
    const Case cases[] = {
        {"no request", false, false, 2, 0},
        {"the driver asks each time", true, false, 2, 2},
        {"a failed check asks nothing", true, true, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BuildGpus(2);
        SetWord(MgpuSettings::ThreadingEscapeEnable, 1);
        SetWord(MgpuSettings::PeriodicEscapeWord184, 10);
        SetWord(MgpuSettings::PresentOnGpuWord185, 10);
        sim_->Adapter->Config.Flags = kMgpuConfigGpu0Foreign;
        // The second reply value, 5, has to turn up again in word 51 of the sync escapes.
        if (c.reply) simkmd::SetPresentCheckReply(1, 5);
        std::vector<unsigned> checkedAt;
        for (unsigned call = 1; call <= 24; ++call) {
            // Armed just before present 24, so the check at present 12 has already gone through.
            // The failed check is still logged, which is why `checks` stays 2.
            if (c.failCheck && call == 24) simkmd::FailThunk("D3DKMTEscape");
            // Comparing the log size before and after each present shows which present sent the
            // check, not just how many were sent.
            const size_t before = EscapesOf(simkmd::kEscapePresentCheck).size();
            device_->PresentSync(1, 0);
            if (EscapesOf(simkmd::kEscapePresentCheck).size() != before) checkedAt.push_back(call);
        }
        EXPECT_EQ(checkedAt, (std::vector<unsigned>{12, 24}));
        const auto checks = EscapesOf(simkmd::kEscapePresentCheck);
        ASSERT_EQ(checks.size(), c.checks);
        EXPECT_EQ(checks[0].packetSize, 340u);
        EXPECT_EQ(Word(checks[0], 3), 1u);
        const auto syncs = EscapesOf(simkmd::kEscapePresentSync);
        ASSERT_EQ(syncs.size(), c.syncs);
        for (const auto& s : syncs) {
            EXPECT_EQ(s.packetSize, 820u);
            EXPECT_EQ(Word(s, 51), 5u);
            EXPECT_EQ(Word(s, 71), 532u);
            EXPECT_EQ(s.result, STATUS_SUCCESS);
        }
        // In the failing case this is still 1: a later check that fails does not take back the
        // request from the earlier answer.
        EXPECT_EQ(device_->PresentRequest, c.syncs ? 1u : 0u);
        EXPECT_EQ(device_->SyncPresentCount, c.syncs ? 10u : 0u);
        TearDown();
        SetUp();
    }
}

TEST_F(CapsTest, FrameLatencyGoesByEscapeUntilOneFailsAndThenAsTheQueuedLimit) {
    // An older kernel driver takes the limit alone.
    BuildGpus(2);
    SetWord(MgpuSettings::PresentSyncWord61, 2);
    SetKmdInterface(0x2200);
    device_->PresentSync(1, 0);
    EXPECT_TRUE(FrameLatencyEscapes().empty());
    auto limits = simkmd::QueuedLimitRequests();
    ASSERT_EQ(limits.size(), 1u);
    // The request names the context handle stored inside the runtime's device object, not the
    // address of that object.
    EXPECT_EQ(limits[0].args.hDevice, kContext);
    EXPECT_EQ(limits[0].args.Type, D3DKMT_SET_QUEUEDLIMIT_PRESENT);
    EXPECT_EQ(limits[0].args.QueuedPresentLimit, 2u);

    // From 0x2400 on: one escape per present carrying the value, no limit.
    simkmd::ClearLog();
    SetKmdInterface(0x2400);
    // Either argument alone is enough for the escape, so these two presents give two escapes.
    device_->PresentSync(1, 0);
    device_->PresentSync(0, 1);
    auto escapes = FrameLatencyEscapes();
    ASSERT_EQ(escapes.size(), 2u);
    for (const auto& e : escapes) {
        ASSERT_EQ(e.packet.size(), 4u);
        UINT value = 0;
        std::memcpy(&value, e.packet.data(), 4);
        EXPECT_EQ(value, 2u);
        EXPECT_EQ(e.result, STATUS_SUCCESS);
    }
    EXPECT_TRUE(simkmd::QueuedLimitRequests().empty());

    // A failed escape switches it off for good: from then on the limit, unless the surface flag.
    simkmd::ClearLog();
    // The first present sends the failing escape and falls back to the limit at once, the second
    // sends the limit alone, and the third, with just the second argument set, sends neither. That
    // makes one escape and two limits.
    simkmd::FailThunk("D3DKMTEscape");
    device_->PresentSync(1, 0);
    device_->PresentSync(1, 0);
    device_->PresentSync(0, 1);
    EXPECT_EQ(FrameLatencyEscapes().size(), 1u);
    limits = simkmd::QueuedLimitRequests();
    ASSERT_EQ(limits.size(), 2u);
    for (const auto& l : limits) EXPECT_EQ(l.args.QueuedPresentLimit, 2u);
}

// The wait reads the query through the cross-GPU services; a device without them cannot get an
// answer, which ends the wait instead of spinning for ever.
TEST_F(CapsTest, TheFrameQueryWaitEndsWhenTheQueryCannotBeRead) {
    BuildGpus(2);
    FramePolicy policy(device_);
    device_->Policy = &policy;
    SetWord(MgpuSettings::PresentSyncWord156, 2);
    SetWord(MgpuSettings::MtSpinCount, 3);
    ASSERT_EQ(device_->CreateFrameQueries(2), 0u);
    MgpuQuery* query = device_->FrameQueries[0];
    // The precondition of this test: without this object the ended query cannot be read.
    ASSERT_EQ(device_->Qop, nullptr);
    device_->PresentSync(1, 0);  // ends the query for this frame on both GPUs
    ASSERT_EQ(query->State, kQueryStateEnded);
    EXPECT_EQ(query->EndedMask, 0x3u);
    // Cleared so that the QueryEnd counts below belong to the second present alone.
    simgpu::ClearLog();
    device_->PresentSync(1, 0);  // returns, and ends the query again
    EXPECT_EQ(query->State, kQueryStateEnded);
    EXPECT_EQ(simgpu::CallCount("QueryEnd", 0), 1u);
    EXPECT_EQ(simgpu::CallCount("QueryEnd", 1), 1u);
    EXPECT_EQ(device_->FrameQueries[1]->State, kQueryStateIdle);  // another present index's query
    // The queries go while the policy is still in place. The policy is a local object, so the
    // device's pointer to it is cleared before it goes out of scope and TearDown runs.
    device_->DestroyFrameQueries();
    device_->Policy = nullptr;
}

}  // namespace
}  // namespace d3d10test
