// How the AFR policy moves a frame to the display GPU: the choice among the display link, the
// transfer engine and the software copies by the display's answers, the settings and the GPUs'
// memory use, each method's set-up and its undoing, seen at the cross-GPU service.
#include "afr_fixture.h"

#include "base/byte_fields.h"
#include "core/entry_records.h"
#include "core/mgpu_sync_object.h"
#include "settings/mgpu_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace coretest {
namespace {

constexpr UINT kPropPrimary = 0x100;
constexpr UINT kQopSetMode = 35;

// Service modes as the vendor's service knows them.
constexpr UINT kModeDvo = 3, kModeQdma = 6, kModeNoHardware = 0, kModeSoftware = 1;

// What the service answers and what it was asked, shared with the table's functions.
struct ServiceState {
    UINT caps = 0;
    UINT figures[4] = {};
    UINT arguments[4] = {};
    UINT displayResult = 0;
    UINT usage[4] = {};
    int failSetupOnGpu = -1;
    std::vector<UINT> modes;         // the service modes set, in order
    std::vector<UINT> modeFlags;
    std::vector<UINT> setupGpus;     // entry 28's GPUs
    std::vector<UINT> setupFigures;
    std::vector<UINT64> released;    // entry 29's handles
    std::vector<UINT> usageGpus;     // entry 40's GPUs
    UINT displayQueries = 0;
    std::vector<BYTE> lastQuery;
};
ServiceState g_service;

UINT APIENTRY SetMode(void*, void* record) {
    g_service.modes.push_back(tdn::Read32(record, 0));
    g_service.modeFlags.push_back(tdn::Read32(record, 8));
    return 0;
}
UINT APIENTRY SetModeRefusingQdma(void*, void* record) {
    g_service.modes.push_back(tdn::Read32(record, 0));
    return tdn::Read32(record, 0) == kModeQdma ? 1u : 0u;
}
UINT APIENTRY DisplayQuery(void*, void* record) {
    ++g_service.displayQueries;
    auto* bytes = static_cast<BYTE*>(record);
    g_service.lastQuery.assign(bytes, bytes + 296);
    if (g_service.displayResult) return g_service.displayResult;
    tdn::Write32(record, 16, g_service.caps);
    for (UINT g = 0; g < 4; ++g) {
        tdn::Write32(record, 32 + 4 * g, g_service.figures[g]);
        tdn::Write32(record, 64 + 4 * g, g_service.arguments[g]);
    }
    return 0;
}
UINT APIENTRY QdmaSetup(void*, void* record) {
    const UINT gpu = tdn::Read32(record, 0);
    g_service.setupGpus.push_back(gpu);
    g_service.setupFigures.push_back(tdn::Read32(record, 4));
    if (int(gpu) == g_service.failSetupOnGpu) return 1;
    tdn::Write64(record, 88, 0x5000u + gpu);
    return 0;
}
UINT APIENTRY QdmaRelease(void*, void* record) {
    g_service.released.push_back(tdn::Read64(record, 0));
    return 0;
}
UINT APIENTRY Usage(void*, void* record) {
    const UINT gpu = tdn::Read32(record, 0);
    g_service.usageGpus.push_back(gpu);
    tdn::Write32(record, 8, gpu < 4 ? g_service.usage[gpu] : 0);
    return 0;
}


class AfrTransferTest : public AfrFixture {
protected:
    void TearDown() override {
        if (policy_ && device_) policy_->DropTransfer(1);
        AfrFixture::TearDown();
    }

    // The device on `gpus` GPUs with the service's entries of the choice in place, AFR in force.
    void MakeTransfer(UINT gpus, const std::map<UINT, UINT>& words = {}) {
        g_service = {};
        Make(gpus, words);
        ASSERT_NE(policy_, nullptr);
        deviceTable_.Slots[kQopSetMode] = &SetMode;
        deviceTable_.Slots[37] = &DisplayQuery;
        deviceTable_.Slots[28] = &QdmaSetup;
        deviceTable_.Slots[29] = &QdmaRelease;
        deviceTable_.Slots[40] = &Usage;
        ASSERT_NE(device_->Qop, nullptr);
        ASSERT_EQ(device_->Qop->Table, &deviceTable_);
        for (UINT g = 0; g < 4; ++g) adapter_->Info.Gpus[g].MemoryMb = 1000;
        policy_->AfrState |= tdn::kAfrStateInForce;
        surface_ = Texture(device_->AllGpusMask(), 64, 32, kPropPrimary);
        ASSERT_NE(surface_, nullptr);
        property_ = surface_->Desc.PropertyFlags;
        entry_ = {surface_, 0};
        record_ = {};
        record_.Surfaces = &entry_;
        record_.SurfaceCount = 1;
        record_.Flags = 1;
    }

    // The next case on the same device: the method undone, the words set, the service's log
    // and answers cleared, the surface and the present as made.
    void Fresh(const std::map<UINT, UINT>& words) {
        policy_->DropTransfer(1);
        for (auto [w, v] : words) Word(w, v);
        g_service = {};
        policy_->AfrState = (policy_->AfrState & ~tdn::kAfrStateWindowed) | tdn::kAfrStateInForce;
        policy_->PresentFlags &= ~(1u << 6);
        surface_->Desc.PropertyFlags = property_;
        record_.DstResource = nullptr;
    }

    UINT Choose() {
        policy_->ChooseTransfer(&record_);
        return policy_->AfrTransferMethod;
    }

    TestResource* surface_ = nullptr;
    UINT property_ = 0;
    tdn::PresentSurface entry_ = {};
    tdn::PresentRecord record_ = {};
};

// The method follows the display's answer, words 6 and 7 forbid the hardware methods, and
// Direct SW is the last resort (word 117 at 0 keeps the intermediate surfaces out).
TEST_F(AfrTransferTest, TheDisplaysAnswerAndTheWordsChooseTheMethod) {
    struct Case {
        const char* name;
        UINT caps;
        UINT figures[2];
        UINT word6, word7;
        UINT method;
        UINT mode;          // the last service mode set
        UINT setupCalls;    // entry 28 calls
    };
    const Case cases[] = {
        {"DVO offered", 0x1, {0, 0}, 0, 0, tdn::kAfrTransferDvo, kModeDvo, 0},
        {"DVO forbidden", 0x1, {0, 0}, 1, 0, tdn::kAfrTransferDirectSw, kModeSoftware, 0},
        {"QDMA with figures", 0x2, {7, 9}, 0, 0, tdn::kAfrTransferQdma, kModeQdma, 2},
        {"QDMA on one GPU", 0x2, {0, 9}, 0, 0, tdn::kAfrTransferQdma, kModeQdma, 1},
        {"QDMA without figures", 0x2, {0, 0}, 0, 0, tdn::kAfrTransferQdma, kModeQdma, 0},
        {"QDMA forbidden", 0x2, {7, 9}, 0, 1, tdn::kAfrTransferDirectSw, kModeSoftware, 0},
        {"extra call alone", 0x4, {7, 9}, 0, 0, tdn::kAfrTransferDirectSw, kModeSoftware, 0},
        {"both: DVO first", 0x3, {7, 9}, 0, 0, tdn::kAfrTransferDvo, kModeDvo, 0},
        {"nothing offered", 0x0, {0, 0}, 0, 0, tdn::kAfrTransferDirectSw, kModeSoftware, 0},
    };
    MakeTransfer(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh({{6, c.word6}, {7, c.word7}, {117, 0}});
        g_service.caps = c.caps;
        g_service.figures[0] = c.figures[0];
        g_service.figures[1] = c.figures[1];
        g_service.arguments[1] = 0x77;
        EXPECT_EQ(Choose(), c.method);
        EXPECT_EQ(g_service.displayQueries, 1u);
        ASSERT_FALSE(g_service.modes.empty());
        EXPECT_EQ(g_service.modes.back(), c.mode);
        EXPECT_EQ(g_service.setupGpus.size(), c.setupCalls);
        for (size_t i = 0; i < g_service.setupGpus.size(); ++i) {
            EXPECT_EQ(g_service.setupFigures[i], c.figures[g_service.setupGpus[i]]);
        }
        if (c.method == tdn::kAfrTransferQdma) {
            for (UINT g = 0; g < 2; ++g) EXPECT_EQ(policy_->QdmaGpuHandles[g], c.figures[g] ? 0x5000u + g : 0u);
        }
        // The decision stands while nothing changes.
        const size_t modes = g_service.modes.size();
        EXPECT_EQ(Choose(), c.method);
        EXPECT_EQ(g_service.modes.size(), modes);
        EXPECT_EQ(g_service.displayQueries, 1u);
        policy_->DropTransfer(1);
        EXPECT_EQ(policy_->AfrTransferMethod, tdn::kAfrTransferUndecided);
        for (UINT g = 0; g < 2; ++g) EXPECT_EQ(policy_->QdmaGpuHandles[g], 0u);
        if (c.method == tdn::kAfrTransferQdma) {
            EXPECT_EQ(g_service.released.size(), c.setupCalls);
        }
    }
}

// The display query carries the surface: source, size, format, the flag word and the display
// GPU; a surface that is not a primary, or a link of kind 5, is never asked about.
TEST_F(AfrTransferTest, TheDisplayQueryDescribesThePrimaryOnly) {
    MakeTransfer(2, {{117, 0}});
    g_service.caps = 0x1;
    EXPECT_EQ(Choose(), tdn::kAfrTransferDvo);
    ASSERT_EQ(g_service.lastQuery.size(), 296u);
    const BYTE* q = g_service.lastQuery.data();
    EXPECT_EQ(tdn::Read32(q, 0), surface_->Desc.VidPnSourceId);
    EXPECT_EQ(tdn::Read32(q, 4), 64u);
    EXPECT_EQ(tdn::Read32(q, 8), 32u);
    EXPECT_EQ(tdn::Read32(q, 28) & 1u, 1u);
    EXPECT_EQ(tdn::Read32(q, 28) & 4u, 4u);  // word 147 bit 0, on by default
    EXPECT_EQ(tdn::Read32(q, 96), 0u);
    EXPECT_EQ(tdn::Read64(q, 168), surface_->GetGpuHandle(device_, policy_->CurrentGpu));

    Fresh({});
    g_service.caps = 0x1;
    surface_->Desc.PropertyFlags &= ~kPropPrimary;
    EXPECT_EQ(Choose(), tdn::kAfrTransferDirectSw);
    EXPECT_EQ(g_service.displayQueries, 0u);

    Fresh({});
    adapter_->LinkKind5 = 1;
    g_service.caps = 0x1;
    EXPECT_EQ(Choose(), tdn::kAfrTransferDirectSw);
    EXPECT_EQ(g_service.displayQueries, 0u);
    EXPECT_TRUE(g_service.modes.empty());
    adapter_->LinkKind5 = 0;

    Fresh({});
    g_service.caps = 0x1;
    g_service.displayResult = 1;
    EXPECT_EQ(Choose(), tdn::kAfrTransferDirectSw);
    EXPECT_EQ(g_service.displayQueries, 1u);
}

// Without AFR in force nothing is decided and the service is left alone.
TEST_F(AfrTransferTest, NothingIsChosenWhileAfrIsNotInForce) {
    MakeTransfer(2);
    policy_->AfrState &= ~tdn::kAfrStateInForce;
    g_service.caps = 0x3;
    EXPECT_EQ(Choose(), tdn::kAfrTransferUndecided);
    EXPECT_TRUE(g_service.modes.empty());
    EXPECT_EQ(g_service.displayQueries, 0u);
}

// A failing entry 28 undoes the handles made before it and QDMA is not chosen; a refused
// QDMA mode releases them too.
TEST_F(AfrTransferTest, AFailedQdmaSetUpReleasesItsHandles) {
    MakeTransfer(2, {{117, 0}});
    g_service.caps = 0x2;
    g_service.figures[0] = 5;
    g_service.figures[1] = 6;
    g_service.failSetupOnGpu = 1;
    EXPECT_EQ(Choose(), tdn::kAfrTransferDirectSw);
    EXPECT_EQ(g_service.setupGpus, (std::vector<UINT>{0, 1}));
    EXPECT_EQ(g_service.released, (std::vector<UINT64>{0x5000}));
    EXPECT_EQ(policy_->QdmaGpuHandles[0], 0u);

    Fresh({});
    g_service.caps = 0x2;
    g_service.figures[1] = 6;
    deviceTable_.Slots[kQopSetMode] = &SetModeRefusingQdma;
    EXPECT_EQ(Choose(), tdn::kAfrTransferDirectSw);
    EXPECT_EQ(g_service.released, (std::vector<UINT64>{0x5001}));
    EXPECT_EQ(policy_->QdmaGpuHandles[1], 0u);
}

// With word 237 the GPUs' memory use leaves QDMA at word 119's share (inclusive) and returns
// below word 120's; without it the figures are never asked.
TEST_F(AfrTransferTest, MemoryUseLeavesAndReturnsToQdma) {
    MakeTransfer(2, {{117, 0}, {237, 1}});
    g_service.caps = 0x2;
    g_service.figures[0] = 3;
    EXPECT_EQ(Choose(), tdn::kAfrTransferQdma);
    EXPECT_TRUE(g_service.usageGpus.empty());

    g_service.usage[1] = 1049;  // just below 105 % of 1000 MB
    EXPECT_EQ(Choose(), tdn::kAfrTransferQdma);
    EXPECT_EQ(g_service.usageGpus, (std::vector<UINT>{0, 1}));

    g_service.usage[1] = 1050;
    EXPECT_EQ(Choose(), tdn::kAfrTransferDirectSw);
    EXPECT_EQ(policy_->QdmaLoadExceeded, 1u);
    EXPECT_EQ(g_service.released, (std::vector<UINT64>{0x5000}));

    // Returning needs a GPU strictly below 80 %.
    g_service.usage[0] = 800;
    g_service.usage[1] = 800;
    g_service.usageGpus.clear();
    EXPECT_EQ(Choose(), tdn::kAfrTransferDirectSw);
    EXPECT_EQ(g_service.usageGpus, (std::vector<UINT>{0, 1}));
    g_service.usage[1] = 799;
    EXPECT_EQ(Choose(), tdn::kAfrTransferQdma);
    EXPECT_EQ(policy_->QdmaLoadExceeded, 0u);

    Fresh({{237, 0}});
    g_service.caps = 0x2;
    g_service.usage[0] = g_service.usage[1] = 5000;
    EXPECT_EQ(Choose(), tdn::kAfrTransferQdma);
    EXPECT_EQ(Choose(), tdn::kAfrTransferQdma);
    EXPECT_TRUE(g_service.usageGpus.empty());
}

// Undoing a method restores the service: DVO and QDMA to the software mode, or to no hardware
// transfer when windowed presents are not alternated; Direct SW and Indirect SW to no
// hardware transfer.
TEST_F(AfrTransferTest, DroppingAMethodSetsTheServiceModeByKind) {
    struct Case {
        UINT method;
        UINT compat;
        UINT mode;
    };
    const Case cases[] = {
        {tdn::kAfrTransferDvo, 0, kModeSoftware},
        {tdn::kAfrTransferDvo, tdn::kAfrCompatNoWindowedAfr, kModeNoHardware},
        {tdn::kAfrTransferQdma, 0, kModeSoftware},
        {tdn::kAfrTransferQdma, tdn::kAfrCompatNoWindowedAfr, kModeNoHardware},
        {tdn::kAfrTransferDirectSw, 0, kModeNoHardware},
        {tdn::kAfrTransferIndirectSw, 0, kModeNoHardware},
    };
    MakeTransfer(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << c.method << " compat " << c.compat);
        Fresh({});
        policy_->AfrTransferMethod = c.method;
        policy_->AfrCompatFlags = (policy_->AfrCompatFlags & ~tdn::kAfrCompatNoWindowedAfr) | c.compat;
        policy_->PresentGeometry[0] = 64;
        policy_->DropTransfer(0);
        ASSERT_FALSE(g_service.modes.empty());
        EXPECT_EQ(g_service.modes.front(), c.mode);
        EXPECT_EQ(policy_->AfrTransferMethod, tdn::kAfrTransferUndecided);
        EXPECT_EQ(policy_->PresentGeometry[0], 0u);
    }
}

// Direct SW makes one semaphore per frame slot, the last one signalled, and the staging set of
// the flip hand-overs; settings word 103 at 0 or a shared surface without bit 9 makes neither.
TEST_F(AfrTransferTest, DirectSwMakesTheFrameSlotObjectsAndTheStagingSet) {
    struct Case {
        const char* name;
        UINT word103;
        UINT extraProperty;
        bool made;
    };
    const Case cases[] = {
        {"default", 1, 0, true},
        {"word 103 off", 0, 0, false},
        {"shared without bit 9", 1, 0x10000, false},
        {"shared with bit 9", 1, 0x10200, true},
    };
    MakeTransfer(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh({{117, 0}, {103, c.word103}});
        surface_->Desc.PropertyFlags |= c.extraProperty;
        EXPECT_EQ(Choose(), tdn::kAfrTransferDirectSw);
        const UINT slots = policy_->FrameCycleLength;
        ASSERT_EQ(slots, 3u);
        for (UINT s = 0; s < slots; ++s) {
            tdn::MgpuSyncObject* object = policy_->FrameSlotSyncObjects[s];
            if (!c.made) {
                EXPECT_EQ(object, nullptr);
                continue;
            }
            ASSERT_NE(object, nullptr);
            EXPECT_EQ(object->Count, s + 1 == slots ? 1u : 0u);
            EXPECT_EQ(object->MaxCount, 1u);
        }
        EXPECT_EQ(policy_->TransferStagingSet != nullptr, c.made);
        EXPECT_EQ((policy_->AfrState & tdn::kAfrStateFrameSlotObjects) != 0, c.made);
        policy_->DropTransfer(1);
        EXPECT_EQ(policy_->TransferStagingSet, nullptr);
        EXPECT_EQ(policy_->FrameSlotSyncObjects[0], nullptr);
        EXPECT_EQ(policy_->FrameSlotSyncReady, 0u);
        EXPECT_EQ(policy_->AfrState & tdn::kAfrStateFrameSlotObjects, 0u);
    }
}

// Indirect SW is chosen before Direct SW when the present has its own destination, refused
// with word 117 at 0, a cross-adapter display, the GPU families that never take it, and a
// windowed present without a window; a refusal tears its table down again.
TEST_F(AfrTransferTest, IndirectSwNeedsItsWordTheDisplayAndAWindow) {
    struct Case {
        const char* name;
        UINT word117;
        UINT crossAdapter;
        UINT family;
        UINT windowed;
        UINT method;
    };
    const Case cases[] = {
        {"allowed", 1, 0, 141, 0, tdn::kAfrTransferIndirectSw},
        {"word 117 off", 0, 0, 141, 0, tdn::kAfrTransferDirectSw},
        {"cross-adapter display", 1, 1, 141, 0, tdn::kAfrTransferDirectSw},
        {"family 100", 1, 0, 100, 0, tdn::kAfrTransferDirectSw},
        {"windowed without a window", 1, 0, 141, 1, tdn::kAfrTransferDirectSw},
    };
    MakeTransfer(2);
    TestResource* destination = Texture(1, 64, 32);
    ASSERT_NE(destination, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh({{117, c.word117}});
        record_.DstResource = destination;
        if (c.crossAdapter) policy_->PresentFlags |= 1u << 6;
        adapter_->Info.Gpus[1].ChipFamily = c.family;
        if (c.windowed) policy_->AfrState |= tdn::kAfrStateWindowed;
        EXPECT_EQ(Choose(), c.method);
        EXPECT_EQ(policy_->PresentSyncTable != nullptr, c.method == tdn::kAfrTransferIndirectSw);
        ASSERT_FALSE(g_service.modes.empty());
        EXPECT_EQ(g_service.modes.back(), kModeSoftware);
    }
}

UINT g_extraCalls[4] = {};
UINT APIENTRY QdmaExtra(void*, void* record) {
    const UINT gpu = tdn::Read32(record, 0);
    if (gpu < 4) ++g_extraCalls[gpu];
    return 0;
}

// The present paths by method, as the per-GPU presents and the surface's bytes show them: the
// hardware methods show the frame on the render GPU and copy nothing (QDMA's extra call only
// from a render GPU other than 0); Direct SW and Indirect SW copy the frame to the display GPU
// and show it there after a non-showing present on the render GPU; a dynamic or all-GPU
// surface goes without copy in Direct SW.
TEST_F(AfrTransferTest, EachPathPresentsAndCopiesOnItsGpus) {
    struct Case {
        const char* name;
        UINT method;
        UINT render;
        UINT property;
        UINT extraCall;
        std::vector<std::string> presents;
        bool copied;
        UINT lastDisplay;
        UINT extraCalls;  // QDMA's extra service call on the render GPU
    };
    const Case cases[] = {
        {"DVO from GPU 1", tdn::kAfrTransferDvo, 1, 0, 0, {"PresentOnGpu:1"}, false, 1, 0},
        {"QDMA from GPU 1", tdn::kAfrTransferQdma, 1, 0, 1, {"PresentOnGpu:1"}, false, 1, 1},
        {"QDMA from GPU 0", tdn::kAfrTransferQdma, 0, 0, 1, {"PresentOnGpu:0"}, false, 0, 0},
        {"QDMA without the extra call", tdn::kAfrTransferQdma, 1, 0, 0, {"PresentOnGpu:1"}, false, 1, 0},
        {"Direct SW from GPU 1", tdn::kAfrTransferDirectSw, 1, 0, 0, {"PresentOnGpu:1", "PresentOnGpu:0"}, true, 0, 0},
        {"Direct SW on the display GPU", tdn::kAfrTransferDirectSw, 0, 0, 0, {"PresentOnGpu:0"}, false, 0, 0},
        {"Direct SW of a dynamic surface", tdn::kAfrTransferDirectSw, 1, 0x400, 0, {"PresentOnGpu:0"}, false, 0, 0},
        {"Direct SW of an all-GPU surface", tdn::kAfrTransferDirectSw, 1, 0x80000, 0, {"PresentOnGpu:0"}, false, 0, 0},
        {"undecided from GPU 1", tdn::kAfrTransferUndecided, 1, 0, 0, {"PresentOnGpu:1", "PresentOnGpu:0"}, true, 0, 0},
        {"Indirect SW from GPU 1", tdn::kAfrTransferIndirectSw, 1, 0, 0, {"PresentOnGpu:1", "PresentOnGpu:0"}, true, 0, 0},
    };
    MakeTransfer(2);
    deviceTable_.Slots[30] = &QdmaExtra;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh({});
        for (UINT& n : g_extraCalls) n = 0;
        TestResource* frame = Texture(device_->AllGpusMask(), 16, 8);
        ASSERT_NE(frame, nullptr);
        frame->Desc.PropertyFlags |= c.property;
        entry_ = {frame, 0};
        policy_->DisplaySurface = nullptr;
        policy_->PresentFlags |= 1u;  // full screen
        policy_->CurrentGpu = c.render;
        policy_->AfrTransferMethod = c.method;
        policy_->AfrState = (policy_->AfrState & ~tdn::kAfrStateQdmaExtraCall) | (c.extraCall ? tdn::kAfrStateQdmaExtraCall : 0u);
        if (c.method == tdn::kAfrTransferIndirectSw) {
            ASSERT_EQ(policy_->CreatePresentSyncTable(), 0u);
        }
        const std::vector<BYTE> rendered = Bytes(frame, c.render);
        const std::vector<BYTE> shownBefore = Bytes(frame, 0);
        device_->ClearCalls();
        switch (c.method) {
        case tdn::kAfrTransferDvo:
        case tdn::kAfrTransferQdma: policy_->PresentHwTransfer(&record_); break;
        case tdn::kAfrTransferIndirectSw: policy_->PresentIndirectSw(&record_); break;
        default: policy_->PresentSwTransfer(&record_); break;
        }
        EXPECT_EQ(Named({"PresentOnGpu"}), c.presents);
        EXPECT_EQ(Bytes(frame, 0) == rendered, c.copied || c.render == 0);
        if (!c.copied && c.render != 0) {
            EXPECT_EQ(Bytes(frame, 0), shownBefore);
        }
        EXPECT_EQ(policy_->LastDisplayGpu, c.lastDisplay);
        EXPECT_EQ(g_extraCalls[c.render], c.extraCalls);
        policy_->DisplaySurface = nullptr;
        policy_->LastPresentKey = {};
        policy_->PresentFlags &= ~1u;
        policy_->CurrentGpu = 0;
    }
}

// The ring semaphores keep the render GPUs in turn from the third GPU on: on three GPUs GPU 2's
// full-screen Direct SW present waits for its turn and passes it on to GPU 0; a cross-adapter
// display touches no ring semaphore.
TEST_F(AfrTransferTest, TheRingSemaphoresAreUsedFromTheThirdGpuOnAndNotAcrossAdapters) {
    MakeTransfer(3);
    for (UINT crossAdapter = 0; crossAdapter < 2; ++crossAdapter) {
        SCOPED_TRACE(testing::Message() << "cross-adapter " << crossAdapter);
        Fresh({});
        for (UINT g = 0; g < 3; ++g) {
            if (device_->StagingSyncObjects[g][2]) tdn::MgpuSyncObject::Destroy(device_->StagingSyncObjects[g][2]);
            device_->StagingSyncObjects[g][2] = nullptr;
        }
        policy_->PresentFlags |= 1u | (crossAdapter ? 1u << 6 : 0u);
        policy_->CurrentGpu = 2;
        policy_->StartGpu = 0;
        policy_->AfrTransferMethod = tdn::kAfrTransferDirectSw;
        surface_->PolicyFlags &= ~1u;  // a surface that takes part in the ring
        policy_->PresentSwTransfer(&record_);
        for (UINT g = 0; g < 3; ++g) {
            const bool touched = device_->StagingSyncObjects[g][2] != nullptr;
            EXPECT_EQ(touched, !crossAdapter && (g == 2 || g == 0)) << "GPU " << g;
        }
        policy_->DisplaySurface = nullptr;
        policy_->CurrentGpu = 0;
        policy_->PresentFlags &= ~(1u | (1u << 6));
    }
}

// The expected ring state: only the current GPU's own semaphore is signalled, except for the
// GPU right after the display GPU, which starts the round.
TEST_F(AfrTransferTest, RestoringTheRingSignalsOrConsumesToTheExpectedState) {
    MakeTransfer(3);
    policy_->CurrentGpu = 2;
    policy_->RestoreRingState(2, 0, 1, surface_);
    ASSERT_NE(device_->StagingSyncObjects[2][2], nullptr);
    EXPECT_EQ(device_->StagingSyncObjects[2][2]->Count, 1u);
    policy_->CurrentGpu = 1;  // the GPU after display 0: its own semaphore must not be signalled
    policy_->RestoreRingState(2, 0, 1, surface_);
    EXPECT_EQ(device_->StagingSyncObjects[2][2]->Count, 0u);
}

// The policy's part of the present-sync question: a double-buffered copy always needs it;
// otherwise only kind 1 does, and then with Indirect SW, on a GPU of family 110 or later under
// Direct3D 10, or on the start GPU while it renders the extra frames of the cycle.
TEST_F(AfrTransferTest, PresentSyncIsNeededByTheCopyTheMethodAndTheGpu) {
    struct Case {
        const char* name;
        UINT doubleBuffered;
        UINT kind;
        UINT method;
        UINT family;
        UINT gpu;
        UINT extraFrames, counter;
        UINT needed;
    };
    const Case cases[] = {
        {"double-buffered, kind 0", 1, 0, tdn::kAfrTransferDirectSw, 100, 1, 0, 0, 1},
        {"kind 0", 0, 0, tdn::kAfrTransferIndirectSw, 141, 0, 1, 0, 0},
        {"kind 2", 0, 2, tdn::kAfrTransferIndirectSw, 141, 0, 1, 0, 0},
        {"Indirect SW", 0, 1, tdn::kAfrTransferIndirectSw, 100, 1, 0, 0, 1},
        {"new family", 0, 1, tdn::kAfrTransferDirectSw, 110, 1, 0, 0, 1},
        {"old family", 0, 1, tdn::kAfrTransferDirectSw, 109, 1, 0, 0, 0},
        {"start GPU in its extra frames", 0, 1, tdn::kAfrTransferDirectSw, 100, 0, 2, 1, 1},
        {"start GPU past its extra frames", 0, 1, tdn::kAfrTransferDirectSw, 100, 0, 2, 2, 0},
        {"another GPU while the start GPU has extra frames", 0, 1, tdn::kAfrTransferDvo, 100, 1, 2, 0, 0},
    };
    MakeTransfer(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        policy_->PresentFlags = (policy_->PresentFlags & ~(1u << 5)) | (c.doubleBuffered ? 1u << 5 : 0u);
        policy_->AfrTransferMethod = c.method;
        adapter_->Info.Gpus[c.gpu].ChipFamily = c.family;
        policy_->StartGpu = 0;
        policy_->ExtraFrames = c.extraFrames;
        policy_->ExtraFrameCounter = c.counter;
        EXPECT_EQ(policy_->NeedsPresentSyncOnGpu(c.gpu, c.kind), c.needed);
    }
    policy_->AfrTransferMethod = tdn::kAfrTransferUndecided;
    policy_->PresentFlags &= ~(1u << 5);
    policy_->ExtraFrames = policy_->ExtraFrameCounter = 0;
}

// An Indirect SW present whose sync mode differs from the previous frame's bridges the change
// with one handshake through the display GPU's staging object; the same mode makes none.
TEST_F(AfrTransferTest, AnIndirectSwModeChangeSyncsTheDisplayGpuThroughStaging) {
    struct Case {
        const char* name;
        UINT lastMode;
        bool bridged;
    };
    const Case cases[] = {
        {"same mode", 1, false},
        {"from mode 0", 0, true},
        {"from mode 3", 3, true},
    };
    MakeTransfer(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh({});
        if (device_->StagingSyncObjects[0][5]) tdn::MgpuSyncObject::Destroy(device_->StagingSyncObjects[0][5]);
        device_->StagingSyncObjects[0][5] = nullptr;
        ASSERT_EQ(policy_->CreatePresentSyncTable(), 0u);
        policy_->AfrTransferMethod = tdn::kAfrTransferIndirectSw;
        policy_->CurrentGpu = 0;
        policy_->LastIndirectSyncMode = c.lastMode;
        policy_->PresentIndirectSw(&record_);
        EXPECT_EQ(device_->StagingSyncObjects[0][5] != nullptr, c.bridged);
        // A full-screen present with the display GPU's copy engine: mode 1.
        EXPECT_EQ(policy_->LastIndirectSyncMode, 1u);
        policy_->DisplaySurface = nullptr;
        policy_->LastPresentKey = {};
    }
}

// The copy to the display GPU by its sync kind: kind 1 makes the copy engine wait for the
// render GPU's main context (the staging object of kind 3), and the main context waits for the
// copy (kind 4) when the surface asks for it, or on the start GPU's middle one of two extra
// frames; kind 0 needs neither.
TEST_F(AfrTransferTest, TheCopyToTheDisplayGpuOrdersTheRenderGpusContextsBySyncKind) {
    struct Case {
        const char* name;
        UINT syncKind;
        UINT extraFrames, counter;
        UINT surfaceWaitsAfter;  // the surface's SyncFlags bit 4
        bool copyWaits, mainWaits;
    };
    const Case cases[] = {
        {"kind 0", 0, 2, 1, 0, false, false},
        {"kind 1", 1, 0, 0, 0, true, false},
        {"kind 1, extra frames 2, counter 1", 1, 2, 1, 0, true, true},
        {"kind 1, extra frames 2, counter 2", 1, 2, 2, 0, true, false},
        {"kind 1, extra frames 1, counter 1", 1, 1, 1, 0, true, false},
        {"kind 1, the surface waits after the copy", 1, 0, 0, 1, true, true},
    };
    MakeTransfer(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh({});
        for (UINT k : {3u, 4u}) {
            if (device_->StagingSyncObjects[1][k]) tdn::MgpuSyncObject::Destroy(device_->StagingSyncObjects[1][k]);
            device_->StagingSyncObjects[1][k] = nullptr;
        }
        TestResource* frame = Texture(device_->AllGpusMask(), 16, 8);
        ASSERT_NE(frame, nullptr);
        frame->SyncFlags = (frame->SyncFlags & ~(1u << 4)) | (c.surfaceWaitsAfter ? 1u << 4 : 0u);
        entry_ = {frame, 0};
        policy_->AfrState &= ~tdn::kAfrStateInForce;  // the copy goes onto the surface itself
        policy_->CurrentGpu = 1;
        policy_->ExtraFrames = c.extraFrames;
        policy_->ExtraFrameCounter = c.counter;
        const std::vector<BYTE> rendered = Bytes(frame, 1);
        tdn::PresentBltRecord blt = {};
        blt.SyncKind = c.syncKind;
        blt.Args = &record_;
        blt.SourceGpu = 1;
        blt.DestGpu = 0;
        blt.OtherGpu = 0;
        EXPECT_EQ(policy_->BltToDisplayGpu(&blt), 0u);
        EXPECT_EQ(Bytes(frame, 0), rendered);
        EXPECT_EQ(device_->StagingSyncObjects[1][3] != nullptr, c.copyWaits);
        EXPECT_EQ(device_->StagingSyncObjects[1][4] != nullptr, c.mainWaits);
    }
    policy_->CurrentGpu = 0;
    policy_->ExtraFrames = policy_->ExtraFrameCounter = 0;
}

}  // namespace
}  // namespace coretest
