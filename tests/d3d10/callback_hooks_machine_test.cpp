// The vendor devices' callback hooks through the module's export on machines of their own: the
// status escape on a switchable pair whose GPU 0 is another maker's, and the driver's
// amortized-processing requests on a device whose entries run on the EpMt worker.
#include "byte_words.h"
#include "../common/driver_key.h"
#include "../common/switchable_machine.h"

#include "simgpu/simgpu.h"
#include "simgpu/vendor_callbacks.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The registry value names of the settings words set (their overrides below "TDN").
constexpr char kEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";        // 149
constexpr char kGpuMtWorkerCount[] = "9d6899f10c42dbb3e68111f30a460eecf1386a02";  // 165

constexpr UINT kAmortizedProcessing = 34;

enum class Pair { Linked, ForeignGpu0 };

struct Machine {
    Machine(Pair pair, bool epmt) {
        EXPECT_TRUE(machine.Ready());
        if (pair == Pair::ForeignGpu0) {
            // A switchable pair on which the application is given GPU 1, the maker's.
            tdntest::SetUpSwitchableMachine(0);
            simkmd::SetTopology(simkmd::ForeignGpu0Topology());
        } else {
            tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
            simkmd::Install();
            simkmd::SetTopology(simkmd::LinkedTopology(2));
            tdntest::SetTdnText(kGpuMtWorkerCount, "0");
        }
        tdntest::SetTdnText(kEpMtEnable, epmt ? "1" : "0");
        runtime = std::make_unique<simrt::Runtime>();
        EXPECT_EQ(runtime->Start(), S_OK);
    }
    ~Machine() { EXPECT_EQ(runtime->DestroyDevice(), S_OK); }

    // Draws once; the GPUs whose driver drew, as a mask.
    UINT Draw() {
        std::vector<unsigned> before;
        for (unsigned g = 0; g < 4; ++g) before.push_back(simgpu::CallCount("Draw", int(g)));
        runtime->Funcs().pfnDraw(runtime->Device(), 3, 0);
        runtime->Funcs().pfnFlush(runtime->Device());
        UINT drew = 0;
        for (unsigned g = 0; g < 4; ++g)
            if (simgpu::CallCount("Draw", int(g)) > before[g]) drew |= 1u << g;
        return drew;
    }

    // The runtime's amortized-processing calls so far, and the threads that made them.
    std::vector<DWORD> AmortizedCalls() const {
        std::vector<DWORD> threads;
        for (const simrt::CallbackRecord& r : runtime->Callbacks())
            if (r.name == "CoreLayerCb" && r.value == kAmortizedProcessing) threads.push_back(r.thread);
        return threads;
    }

    simrt::Machine machine;
    std::unique_ptr<simrt::Runtime> runtime;
};

using tdntest::Word;

std::vector<simkmd::EscapeRecord> StatusEscapesAtKernel() {
    std::vector<simkmd::EscapeRecord> found;
    for (const simkmd::EscapeRecord& e : simkmd::Escapes())
        if (e.code == simgpu::kEscapeMgpuStatus) found.push_back(e);
    return found;
}

// --- the status escape -----------------------------------------------------------------------------

// The status escape by machine and sending GPU: GPU 0 of another maker has its escape go to the
// kernel driver through the runtime, with the bytes its driver wrote; any other GPU is answered
// by the layer, the answer naming a foreign GPU 0 (bit 0 of word 71) and whether the
// application runs on a GPU other than GPU 0 (word 69, checked against the GPU that draws).
TEST(CallbackHooksMachine, TheStatusEscapeIsForwardedFromAForeignGpu0AndAnsweredFromAnyOther) {
    struct Case {
        const char* name;
        bool foreign;
        unsigned from;
        bool forwarded;
    };
    const Case cases[] = {
        {"linked pair, GPU 0", false, 0, false},
        {"linked pair, GPU 1", false, 1, false},
        {"foreign GPU 0", true, 0, true},
        {"foreign GPU 0's partner", true, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(c.foreign ? Pair::ForeignGpu0 : Pair::Linked, false);
        const UINT drew = m.Draw();
        ASSERT_NE(drew, 0u);
        simkmd::ClearLog();
        const unsigned before = m.runtime->CallbackCount("EscapeCb");
        const simgpu::StatusEscapeReply reply = simgpu::SendStatusEscape(c.from, 288, 1);
        ASSERT_TRUE(reply.sent);
        const std::vector<simkmd::EscapeRecord> atKernel = StatusEscapesAtKernel();
        if (c.forwarded) {
            ASSERT_EQ(m.runtime->CallbackCount("EscapeCb"), before + 1);
            // The driver gets the kernel driver's answer as the runtime gave it.
            const std::vector<simrt::CallbackRecord> calls = m.runtime->Callbacks();
            const auto escape = std::find_if(calls.rbegin(), calls.rend(),
                                             [](const simrt::CallbackRecord& r) { return r.name == "EscapeCb"; });
            ASSERT_NE(escape, calls.rend());
            EXPECT_EQ(reply.result, escape->result);
            ASSERT_EQ(atKernel.size(), 1u);
            EXPECT_EQ(atKernel[0].packetSize, 288u);
            // The driver's bytes went as they were: no answer of the layer's in them.
            ASSERT_EQ(atKernel[0].packet.size(), reply.packet.size());
            for (size_t i = 0; i < atKernel[0].packet.size(); ++i) {
                if (i / 4 == 21 || i / 4 == 52) continue;
                ASSERT_EQ(atKernel[0].packet[i], 0xAB) << "byte " << i;
            }
            continue;
        }
        EXPECT_EQ(reply.result, S_OK);
        EXPECT_EQ(m.runtime->CallbackCount("EscapeCb"), before);
        EXPECT_TRUE(atKernel.empty());
        EXPECT_EQ(Word(reply.packet, 37), 0u);
        EXPECT_EQ(Word(reply.packet, 69), (drew & 1u) ? 0u : 1u) << "drawn on " << drew;
        EXPECT_EQ(Word(reply.packet, 71) & 1u, c.foreign ? 1u : 0u);
    }
}

// --- amortized processing --------------------------------------------------------------------------

// The driver asks for amortized processing many times from inside its draws. Without the EpMt
// worker each request reaches the runtime at once, on the drawing thread. With it the requests
// are made on the worker and none reaches the runtime from there: each batch boundary on the
// application's thread makes at most one runtime call for all requests made before it, and a
// boundary with no request since makes none.
TEST(CallbackHooksMachine, AmortizedProcessingUnderTheEpMtWorkerWaitsForTheBatchBoundary) {
    constexpr unsigned kRequestsPerDraw = 8;
    constexpr unsigned kDraws = 3;
    for (const bool epmt : {false, true}) {
        SCOPED_TRACE(epmt ? "EpMt worker" : "calling thread");
        Machine m(Pair::Linked, epmt);
        const DWORD app = GetCurrentThreadId();
        const size_t mark = m.AmortizedCalls().size();
        simgpu::ClearLog();
        unsigned boundaries = 0;
        for (unsigned d = 0; d < kDraws; ++d) {
            for (unsigned g = 0; g < 2; ++g)
                simgpu::RequestCoreLayerCallback(g, kAmortizedProcessing, 0, 0, kRequestsPerDraw);
            ASSERT_NE(m.Draw(), 0u);
            ++boundaries;
        }
        // The requests the driver made, and the threads it made them on.
        unsigned requests = 0;
        bool onWorker = false;
        for (unsigned g = 0; g < 2; ++g) {
            for (const simgpu::Call& c : simgpu::Log(g)) {
                if (c.function != "CoreLayerRequest" || c.Arg("slot") != kAmortizedProcessing) continue;
                ++requests;
                onWorker = onWorker || c.thread != app;
            }
        }
        ASSERT_GE(requests, kDraws * kRequestsPerDraw);
        std::vector<DWORD> calls = m.AmortizedCalls();
        calls.erase(calls.begin(), calls.begin() + ptrdiff_t(mark));
        for (const DWORD t : calls) EXPECT_EQ(t, app);
        if (!epmt) {
            EXPECT_FALSE(onWorker);
            EXPECT_EQ(calls.size(), requests);
            continue;
        }
        EXPECT_TRUE(onWorker);
        // One more boundary after the last request: the requests of the last draw are served there
        // when not before.
        ASSERT_NE(m.Draw(), 0u);
        ++boundaries;
        calls = m.AmortizedCalls();
        calls.erase(calls.begin(), calls.begin() + ptrdiff_t(mark));
        EXPECT_GE(calls.size(), 1u);
        EXPECT_LE(calls.size(), boundaries);
        for (const DWORD t : calls) EXPECT_EQ(t, app);
        // With nothing asked since, further boundaries call nothing.
        const size_t served = calls.size();
        ASSERT_NE(m.Draw(), 0u);
        ASSERT_NE(m.Draw(), 0u);
        EXPECT_EQ(m.AmortizedCalls().size() - mark, served);
    }
}

}  // namespace
