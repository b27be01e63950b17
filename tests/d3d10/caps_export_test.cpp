// Format support and multisample levels asked through the runtime's entries of the calling-
// thread sets, on two to four simulated GPUs that answer differently: one answer comes back
// for the group, from the GPUs the rules name.
#include "../common/driver_key.h"

#include "simgpu/caps.h"
#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The registry value name of settings word 149 (the EpMt worker).
constexpr char kEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";
constexpr UINT kSample = D3D10_DDI_FORMAT_SUPPORT_SHADER_SAMPLE;
constexpr UINT kTarget = D3D10_DDI_FORMAT_SUPPORT_RENDERTARGET;
constexpr UINT kBlend = D3D10_DDI_FORMAT_SUPPORT_BLENDABLE;
constexpr UINT kNone = D3D10_DDI_FORMAT_SUPPORT_NOT_SUPPORTED;
constexpr DXGI_FORMAT kFormat = DXGI_FORMAT_R16G16B16A16_FLOAT;

// A multi-GPU device made by the runtime through the module: the direct set, or the locked
// set (a kernel driver of interface 0x2000).
class CapsExportTest : public ::testing::Test {
protected:
    // Everything the runtime reads while starting is set before it is made: the machine, the host
    // name, the topology and the setting. ASSERT_EQ in a helper only leaves this helper, so a
    // failed start does not stop the test body that called it.
    void Start(unsigned gpus, bool locked, UINT linkKind = 0) {
        machine_ = std::make_unique<simrt::Machine>();
        ASSERT_TRUE(machine_->Ready());
        tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
        simkmd::Install();
        simkmd::Topology topology = simkmd::LinkedTopology(gpus);
        topology.linkKind = linkKind;
        if (locked) {
            topology.flags |= 1u << 9;
            topology.kmdInterfaceVersion = 0x2000;
        }
        simkmd::SetTopology(topology);
        tdntest::SetTdnText(kEpMtEnable, "0");
        runtime_ = std::make_unique<simrt::Runtime>();
        ASSERT_EQ(runtime_->Start(), S_OK);
        ASSERT_EQ(simgpu::LiveDevices(), gpus);
        // Start-up makes driver calls of its own, so the log is emptied last; the counts in the
        // tests then cover the query alone.
        simgpu::ClearLog();
    }
    // The runtime goes before the machine it runs on. Tests that start several devices also call
    // this by hand between cases, and the framework's later call finds empty pointers, on which
    // reset does nothing.
    void TearDown() override {
        runtime_.reset();
        machine_.reset();
    }
    UINT FormatSupport(DXGI_FORMAT format) {
        // The odd start value matches no expected answer, so an entry that leaves the output
        // unwritten fails the comparison instead of passing as 0.
        UINT caps = 0xDEADu;
        runtime_->Funcs().pfnCheckFormatSupport(runtime_->Device(), format, &caps);
        return caps;
    }
    UINT QualityLevels(DXGI_FORMAT format, UINT samples) {
        UINT levels = 0xDEADu;
        runtime_->Funcs().pfnCheckMultisampleQualityLevels(runtime_->Device(), format, samples, &levels);
        return levels;
    }

    std::unique_ptr<simrt::Machine> machine_;
    std::unique_ptr<simrt::Runtime> runtime_;
};

struct SupportCase {
    const char* what;
    std::vector<UINT> perGpu;  // each GPU's answer
    UINT expected;
};

TEST_F(CapsExportTest, RenderTargetSupportNeedsEveryGpuAndOtherCapabilitiesOne) {
    // Render target survives only if all GPUs report it, the other bits if one does. In the first
    // case the union is target and sample, but GPU 1 lacks target, so sample alone is left. An
    // answer of 0 merely adds nothing, while kNone from one GPU decides the whole answer.
    const SupportCase cases[] = {
        {"GPU 1 cannot render to it", {kTarget | kSample, kSample}, kSample},
        {"only GPU 1 samples it", {0, kSample}, kSample},
        {"each GPU adds its own", {kTarget | kSample, kTarget | kBlend}, kTarget | kSample | kBlend},
        {"one GPU does not know the format", {kTarget | kSample, kNone}, kNone},
        {"the third of three lacks render target", {kTarget, kTarget | kSample, kSample}, kSample},
        {"four that all render", {kTarget, kTarget, kTarget | kBlend, kTarget}, kTarget | kBlend},
    };
    for (const bool locked : {false, true}) {
        for (const SupportCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (locked ? ", locked set" : ", direct set"));
            const unsigned gpus = unsigned(c.perGpu.size());
            Start(gpus, locked);
            for (unsigned g = 0; g < gpus; ++g) simgpu::SetFormatSupport(g, kFormat, c.perGpu[g]);
            EXPECT_EQ(FormatSupport(kFormat), c.expected);
            // Each GPU is asked exactly once, also when another one already rules the format out.
            for (unsigned g = 0; g < gpus; ++g) EXPECT_EQ(simgpu::CallCount("CheckFormatSupport", int(g)), 1u) << g;
            TearDown();
        }
    }
    // A GPU whose driver fails the query answers nothing: what only it had is lost.
    Start(2, false);
    simgpu::SetFormatSupport(0, kFormat, kTarget | kSample);
    simgpu::SetFormatSupport(1, kFormat, kTarget | kBlend);
    // The failing query is GPU 1's, as the result shows: its blend bit is gone, and render target
    // falls because only GPU 0 still reports it. GPU 0's sample bit is what remains.
    simgpu::FailCall("CheckFormatSupport", 0, 1, 1);
    EXPECT_EQ(FormatSupport(kFormat), kSample);
}

TEST_F(CapsExportTest, QualityLevelsComeFromTheLowestGpuOrTheFewestOfAnAsymmetricPair) {
    struct Case {
        const char* what;
        UINT linkKind;
        UINT gpu0, gpu1;
        UINT expected;
        // Calls expected on GPU 1. This tells a real comparison of both GPUs from an answer that
        // merely happens to equal GPU 0's.
        unsigned gpu1Asked;
    };
    // In the symmetric case GPU 1 would answer 0, so taking the minimum would give 0 instead of 4.
    // In the last case GPU 1 has more levels than GPU 0, so simply taking the last GPU's answer
    // would give 8 instead of 2.
    const Case cases[] = {
        {"a symmetric pair asks GPU 0 alone", 0, 4, 0, 4, 0},
        {"an asymmetric pair where GPU 1 has none", 4, 4, 0, 0, 1},
        {"an asymmetric pair gives the fewer", 4, 2, 8, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start(2, false, c.linkKind);
        simgpu::SetMultisampleQualityLevels(0, kFormat, 4, c.gpu0);
        simgpu::SetMultisampleQualityLevels(1, kFormat, 4, c.gpu1);
        EXPECT_EQ(QualityLevels(kFormat, 4), c.expected);
        EXPECT_EQ(simgpu::CallCount("CheckMultisampleQualityLevels", 0), 1u);
        EXPECT_EQ(simgpu::CallCount("CheckMultisampleQualityLevels", 1), c.gpu1Asked);
        TearDown();
    }
}

}  // namespace
