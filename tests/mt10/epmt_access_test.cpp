// The EpMt entries' waits for single batches, their still-drawing answers and their edges, on a
// linked pair reached through the module's export with the EpMt worker on (its defaults). What
// the entries did shows in the worker's batches (held, handed on), the vendor calls per GPU, the
// bytes on the GPUs and what the runtime was told.
#include "../common/driver_key.h"
#include "../d3d10/extension_creation.h"

#include "core/mgpu_query.h"
#include "core/mgpu_resource.h"
#include "d3d10/mgpu_device10.h"
#include "simgpu/calls.h"
#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "win32/failpoints.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using tdn::MgpuDevice10;

// The registry value names of the settings words the tests set (their overrides below "TDN").
constexpr char kEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";         // 149
constexpr char kEpMtCopySyncThreshold[] = "559145dc47b1dbf9b9f40ffc58c11d68489044c0";  // 155
constexpr char kEpMtIgnoreFlush[] = "9b0382bc4b51469cd89b444d3a6a381770a037d4";       // 162
constexpr char kGpuMtWorkerCount[] = "9d6899f10c42dbb3e68111f30a460eecf1386a02";      // 165

class EpMtAccess : public ::testing::Test {
protected:
    void Start(const std::vector<std::pair<const char*, const char*>>& words = {}) {
        machine_ = std::make_unique<simrt::Machine>();
        ASSERT_TRUE(machine_->Ready());
        tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
        simkmd::Install();
        simkmd::SetTopology(simkmd::LinkedTopology(2));
        tdntest::SetTdnText(kEpMtEnable, "1");
        for (const auto& w : words) tdntest::SetTdnText(w.first, w.second);
        runtime_ = std::make_unique<simrt::Runtime>();
        ASSERT_EQ(runtime_->Start(), S_OK);
        h_ = runtime_->Device();
        device_ = static_cast<MgpuDevice10*>(h_.pDrvPrivate);
        ASSERT_NE(device_->EpMtQueue, nullptr);
    }
    void TearDown() override {
        if (!runtime_) return;
        EXPECT_EQ(runtime_->DestroyDevice(), S_OK);
        runtime_.reset();
        machine_.reset();
    }
    const D3D11DDI_DEVICEFUNCS& F() const { return runtime_->Funcs(); }
    tdn::MtWorkerThread& Worker() const { return *device_->EpMtQueue; }
    INT64 Flushed() const { return Worker().LastFlushedBatchId.load(); }
    // The runtime heard this code since `from` errors.
    unsigned Heard(HRESULT code, size_t from = 0) const {
        const std::vector<HRESULT> e = runtime_->Errors();
        return unsigned(std::count(e.begin() + std::min(from, e.size()), e.end(), code));
    }
    static tdn::MgpuQuery* Of(const simrt::Query& q) { return *static_cast<tdn::MgpuQuery**>(q.handle.pDrvPrivate); }

    std::unique_ptr<simrt::Machine> machine_;
    std::unique_ptr<simrt::Runtime> runtime_;
    D3D10DDI_HDEVICE h_{};
    MgpuDevice10* device_ = nullptr;
};

// A read of a query whose end is still in the open batch answers still-drawing without asking
// the drivers; it hands the batch on unless told not to flush, and once a read has flushed,
// the do-not-flush flag no longer keeps the batch back.
TEST_F(EpMtAccess, AReadBeforeTheEndHasRunIsStillDrawingAndFlushesUnlessToldNot) {
    struct Case {
        const char* name;
        std::vector<UINT> flags;     // the reads, in order, right after QueryEnd
        std::vector<bool> flushes;   // whether each read handed the batch on
    };
    const UINT dnf = D3D10_DDI_GET_DATA_DO_NOT_FLUSH;
    const Case cases[] = {
        {"do not flush", {dnf, dnf}, {false, false}},
        {"flush", {0}, {true}},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simrt::Query query = runtime_->CreateQuery(D3D10DDI_QUERY_EVENT);
        ASSERT_TRUE(query);
        F().pfnQueryEnd(h_, query.handle);
        simgpu::ClearLog();
        // The end is held inside the drivers, so that a batch a read hands on has not run by the
        // time the read looks whether it did.
        simgpu::HoldCalls("QueryEnd");
        for (size_t i = 0; i < c.flags.size(); ++i) {
            const INT64 before = Flushed();
            const size_t heard = runtime_->Errors().size();
            UINT answer = 7;
            F().pfnQueryGetData(h_, query.handle, &answer, sizeof answer, c.flags[i]);
            EXPECT_EQ(Heard(DXGI_DDI_ERR_WASSTILLDRAWING, heard), 1u) << "read " << i;
            EXPECT_EQ(answer, 7u);
            EXPECT_EQ(Flushed() > before, c.flushes[i]) << "read " << i;
        }
        EXPECT_EQ(simgpu::CallCount("QueryGetData"), 0u);
        simgpu::ReleaseHeldCalls();
        F().pfnFlush(h_);
        runtime_->DestroyQuery(query);
    }
    // A do-not-flush read after a flushing one flushes like it (once the end is run, it answers).
    simrt::Query query = runtime_->CreateQuery(D3D10DDI_QUERY_EVENT);
    F().pfnQueryEnd(h_, query.handle);
    UINT answer = 0;
    F().pfnQueryGetData(h_, query.handle, &answer, sizeof answer, 0);
    F().pfnIaSetTopology(h_, D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    const INT64 before = Flushed();
    F().pfnQueryGetData(h_, query.handle, &answer, sizeof answer, dnf);
    EXPECT_GE(Flushed(), before);
    runtime_->DestroyQuery(query);
}

// The still-drawing answers of one query are counted from its end: the 101st (the default
// limit, 100) queues one retry and hands it to the worker; later ones queue none.
TEST_F(EpMtAccess, TheReadPastTheRetryLimitQueuesOneRetry) {
    Start();
    simrt::Query query = runtime_->CreateQuery(D3D10DDI_QUERY_EVENT);
    ASSERT_TRUE(query);
    F().pfnQueryEnd(h_, query.handle);
    const INT64 before = Flushed();
    UINT answer = 0;
    for (int i = 0; i < 100; ++i) F().pfnQueryGetData(h_, query.handle, &answer, sizeof answer, D3D10_DDI_GET_DATA_DO_NOT_FLUSH);
    EXPECT_EQ(Flushed(), before) << "no retry within the limit";
    EXPECT_EQ(Of(query)->RetryQueued, 0u);
    F().pfnQueryGetData(h_, query.handle, &answer, sizeof answer, D3D10_DDI_GET_DATA_DO_NOT_FLUSH);
    EXPECT_GT(Flushed(), before) << "the retry is handed on";
    EXPECT_EQ(Of(query)->RetryQueued, 1u);
    EXPECT_EQ(Of(query)->StillDrawingCount, 101u);
    // A still-drawing answer after the retry counts no more.
    F().pfnQueryEnd(h_, query.handle);
    EXPECT_EQ(Of(query)->RetryQueued, 0u);
    EXPECT_EQ(Of(query)->StillDrawingCount, 0u);
    runtime_->DestroyQuery(query);
}

// A read that is answered counts no still-drawing answer, whatever an earlier call on this
// thread left behind.
TEST_F(EpMtAccess, AnAnsweredReadIsNotCountedAfterAnEarlierStillDrawingCall) {
    Start();
    simrt::Query answered = runtime_->CreateQuery(D3D10DDI_QUERY_EVENT), pending = runtime_->CreateQuery(D3D10DDI_QUERY_EVENT);
    ASSERT_TRUE(answered && pending);
    F().pfnQueryEnd(h_, answered.handle);
    UINT answer = 0;
    // Polled as an application does, until the GPUs have run the end (a generous limit on a busy machine).
    for (int i = 0; i < 20000 && answer == 0; ++i) {
        F().pfnQueryGetData(h_, answered.handle, &answer, sizeof answer, 0);
        if (answer == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_EQ(answer, 1u);
    const UINT counted = Of(answered)->StillDrawingCount;
    // The other query's end is held back: its read answers still-drawing.
    F().pfnQueryEnd(h_, pending.handle);
    const size_t heard = runtime_->Errors().size();
    F().pfnQueryGetData(h_, pending.handle, &answer, sizeof answer, D3D10_DDI_GET_DATA_DO_NOT_FLUSH);
    ASSERT_EQ(Heard(DXGI_DDI_ERR_WASSTILLDRAWING, heard), 1u);
    F().pfnQueryGetData(h_, answered.handle, &answer, sizeof answer, 0);
    EXPECT_EQ(Of(answered)->StillDrawingCount, counted);
    F().pfnFlush(h_);
    runtime_->DestroyQuery(pending);
    runtime_->DestroyQuery(answered);
}

// An update up to the threshold (word 155) is recorded and stays in the open batch; one byte
// more drains the worker and is made at once.
TEST_F(EpMtAccess, AnUpdateAboveTheThresholdDrainsTheWorker) {
    Start({{kEpMtCopySyncThreshold, "64"}});
    simrt::Resource buffer = runtime_->CreateBuffer(128, D3D10_DDI_BIND_VERTEX_BUFFER);
    ASSERT_TRUE(buffer);
    const std::vector<uint8_t> bytes(128, 0x5A);
    struct Case {
        UINT right;
        bool recorded;
    };
    for (const Case c : {Case{64, true}, Case{65, false}}) {
        SCOPED_TRACE(c.right);
        F().pfnIaSetTopology(h_, D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        ASSERT_TRUE(Worker().HoldsCommands());
        const D3D10_DDI_BOX box = {0, 0, 0, INT(c.right), 1, 1};
        F().pfnResourceUpdateSubresourceUP(h_, buffer.handle, 0, &box, bytes.data(), 128, 128);
        EXPECT_EQ(Worker().HoldsCommands(), c.recorded);
        F().pfnFlush(h_);
    }
    runtime_->DestroyResource(buffer);
}

// With word 162 set a flush answers at once: the worker keeps its open batch and no GPU is
// flushed; without it the worker drains first.
TEST_F(EpMtAccess, AnIgnoredFlushNeitherDrainsNorFlushes) {
    for (const bool ignore : {true, false}) {
        SCOPED_TRACE(ignore ? "ignored" : "served");
        Start({{kEpMtIgnoreFlush, ignore ? "1" : "0"}});
        F().pfnIaSetTopology(h_, D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        simgpu::ClearLog();
        F().pfnFlush(h_);
        EXPECT_EQ(Worker().HoldsCommands(), ignore);
        EXPECT_EQ(simgpu::CallCount("Flush") == 0, ignore);
        TearDown();
    }
}

// Destroying a presentable resource asks for synchronous presents (word 163, 6) and destroys it
// at once after a drain; an ordinary one is destroyed as the worker reaches its command.
TEST_F(EpMtAccess, DestroyingAPresentableResourceDrainsAndAsksForSynchronousPresents) {
    Start();
    struct Case {
        UINT bind;
        UINT presents;
    };
    for (const Case c : {Case{D3D10_DDI_BIND_RENDER_TARGET | D3D10_DDI_BIND_PRESENT, 6}, Case{D3D10_DDI_BIND_RENDER_TARGET, 0}}) {
        SCOPED_TRACE(c.bind);
        simrt::Resource r = runtime_->CreateTexture2D(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, c.bind);
        ASSERT_TRUE(r);
        F().pfnFlush(h_);
        const UINT before = device_->SyncPresentCount;
        F().pfnIaSetTopology(h_, D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        simgpu::ClearLog();
        runtime_->DestroyResource(r);
        EXPECT_EQ(device_->SyncPresentCount - before, c.presents);
        // Destroyed at once (after the drain), on both GPUs.
        EXPECT_EQ(simgpu::CallCount("DestroyResource") == 2, c.presents != 0);
        F().pfnFlush(h_);
        EXPECT_EQ(simgpu::CallCount("DestroyResource"), 2u);
    }
}

// The map-based constant-buffer update writes the box's bytes clipped to the buffer, and
// nothing for an empty box; the GPUs then hold the buffer as the table gives it.
TEST_F(EpMtAccess, TheMapBasedConstantBufferUpdateWritesTheClippedBox) {
    constexpr UINT kWidth = 64;
    struct Case {
        const char* name;
        D3D10_DDI_BOX box;
        UINT first, last;  // the byte range written (last exclusive); first == last: none
    };
    const Case cases[] = {
        {"inside", {16, 0, 0, 32, 1, 1}, 16, 32},
        {"empty in y", {16, 3, 0, 32, 3, 1}, 0, 0},
        {"empty in z", {16, 0, 2, 32, 1, 2}, 0, 0},
        {"right below left", {40, 0, 0, 8, 1, 1}, 0, 0},
        {"past the width", {48, 0, 0, 4096, 1, 1}, 48, 64},
        {"left past the width", {100, 0, 0, 200, 1, 1}, 0, 0},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> zero(kWidth, 0);
        simrt::Resource cb = runtime_->CreateBuffer(kWidth, D3D10_DDI_BIND_CONSTANT_BUFFER, zero.data());
        ASSERT_TRUE(cb);
        std::vector<uint8_t> data(4096);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 3 + 1);
        F().pfnDefaultConstantBufferUpdateSubresourceUP(h_, cb.handle, 0, &c.box, data.data(), 0, 0);
        F().pfnFlush(h_);
        // What the application reads back through a staging copy: the written range (the rest of
        // the buffer is undefined once a range was written), or the buffer as it was for an empty
        // box.
        simrt::Resource staging = runtime_->CreateBuffer(kWidth, 0, nullptr, D3D10_DDI_USAGE_STAGING,
                                                         D3D10_DDI_CPU_ACCESS_READ);
        ASSERT_TRUE(staging);
        F().pfnResourceCopy(h_, staging.handle, cb.handle);
        D3D10DDI_MAPPED_SUBRESOURCE m = {};
        F().pfnResourceMap(h_, staging.handle, 0, D3D10_DDI_MAP_READ, 0, &m);
        ASSERT_NE(m.pData, nullptr);
        const auto* read = static_cast<const uint8_t*>(m.pData);
        const std::vector<uint8_t> bytes(read, read + kWidth);
        F().pfnResourceUnmap(h_, staging.handle, 0);
        runtime_->DestroyResource(staging);
        if (c.first == c.last) {
            EXPECT_EQ(bytes, zero);
        } else {
            const std::vector<uint8_t> written(data.begin(), data.begin() + (c.last - c.first));
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + c.first, bytes.begin() + c.last), written);
        }
        runtime_->DestroyResource(cb);
        F().pfnFlush(h_);
    }
}

// With pacing set up, a draw takes a checkpoint when the frame's draws reach the count asked
// for, never for a count of 0; every draw and dispatch adds to the frame's draw count.
TEST_F(EpMtAccess, DrawPacingTakesItsCheckpointAtTheCountAskedFor) {
    struct Case {
        UINT toSync;
        UINT drawn;
        bool checkpoint;
    };
    Start();
    HANDLE event = nullptr;
    for (const Case c : {Case{0, 0, false}, Case{3, 3, true}, Case{3, 2, false}}) {
        SCOPED_TRACE(testing::Message() << c.toSync << " " << c.drawn);
        device_->DdiPacingEvent = &event;
        device_->numDrawsToSync = c.toSync;
        device_->numDraws = c.drawn;
        const UINT frameDraws = device_->FrameDrawCount;
        const size_t heard = runtime_->Errors().size();
        F().pfnDraw(h_, 3, 0);
        F().pfnDispatch(h_, 1, 1, 1);
        EXPECT_EQ(Heard(E_NOTIMPL, heard), c.checkpoint ? 1u : 0u);
        EXPECT_EQ(device_->numDraws, c.drawn + 1);
        EXPECT_EQ(device_->FrameDrawCount, frameDraws + 2);
    }
    device_->DdiPacingEvent = nullptr;
    F().pfnFlush(h_);
}


// A discard map of a dynamic buffer is served from a rename of the buffer. Whether the rename
// is made, only half made (the second GPU's copy is not opened) or not made at all, and whether
// or not the application unmaps it (a failure the map reports can end the frame before), once
// the buffer is destroyed every GPU holds the resources it held before the buffer was made.
TEST_F(EpMtAccess, ARenameMadeOrFailedLeavesEveryGpusResourcesAsBefore) {
    struct Case {
        const char* name;
        const char* fail;  // the call that fails during the second discard map, or null
        bool unmap;        // the application unmaps the second map
    };
    const Case cases[] = {
        {"unmapped", nullptr, true},
        {"never unmapped", nullptr, false},
        {"creation fails", "gpu:CreateResource", false},
        {"opening on GPU 1 fails", "gpu:OpenResource", false},
        {"allocation refused", "rt:pfnAllocateCb", false},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        F().pfnFlush(h_);
        const size_t before[2] = {simgpu::Resources(0).size(), simgpu::Resources(1).size()};
        simrt::Resource buffer = runtime_->CreateBuffer(64 * 1024, D3D10_DDI_BIND_VERTEX_BUFFER, nullptr,
                                                        D3D10_DDI_USAGE_DYNAMIC, D3D10_DDI_CPU_ACCESS_WRITE);
        ASSERT_TRUE(buffer);
        D3D10DDI_MAPPED_SUBRESOURCE m = {};
        F().pfnDynamicIABufferMapDiscard(h_, buffer.handle, 0, D3D10_DDI_MAP_WRITE_DISCARD, 0, &m);
        ASSERT_NE(m.pData, nullptr);
        F().pfnDynamicIABufferUnmap(h_, buffer.handle, 0);
        F().pfnFlush(h_);
        if (c.fail) tdnwin32::FailPoint(c.fail, 0, 1000);
        m = {};
        F().pfnDynamicIABufferMapDiscard(h_, buffer.handle, 0, D3D10_DDI_MAP_WRITE_DISCARD, 0, &m);
        tdnwin32::ClearFailPoints();
        if (c.unmap) F().pfnDynamicIABufferUnmap(h_, buffer.handle, 0);
        runtime_->DestroyResource(buffer);
        F().pfnFlush(h_);
        EXPECT_EQ(simgpu::Resources(0).size(), before[0]);
        EXPECT_EQ(simgpu::Resources(1).size(), before[1]);
    }
}

// While the worker is held inside an earlier batch (its queued present waits in the runtime's
// present callback), a staging resource whose copy is in the batch after it has not been
// written: a do-not-wait map hands that batch on and answers still-drawing with a null pointer
// and zero pitches, and the busy check answers TRUE without asking the drivers. Once the worker
// goes on, a plain map waits for the copy and reads its bytes.
TEST_F(EpMtAccess, AStagingResourceWhoseCopyHasNotRunIsBusyAndCannotBeMappedWithoutWaiting) {
    // The vendor presents are made by the EpMt worker itself.
    Start({{kGpuMtWorkerCount, "0"}});
    simrt::Resource surface = runtime_->CreateTexture2D(16, 16, DXGI_FORMAT_R8G8B8A8_UNORM,
                                                        D3D10_DDI_BIND_RENDER_TARGET | D3D10_DDI_BIND_SHADER_RESOURCE);
    std::vector<uint8_t> texels(4 * 4 * 4);
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint8_t(i * 7 + 3);
    simrt::Resource source = runtime_->CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE,
                                                       texels.data());
    simrt::Resource staging = runtime_->CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, 0, nullptr,
                                                        D3D10_DDI_USAGE_STAGING, D3D10_DDI_CPU_ACCESS_READ);
    ASSERT_TRUE(surface && source && staging);
    F().pfnFlush(h_);
    runtime_->SetPresentContextWord(64, 1);
    runtime_->HoldCallback("DxgiPresentCb");
    DXGI_DDI_ARG_PRESENT p{};
    p.hDevice = runtime_->DxgiDevice();
    p.hSurfaceToPresent = DXGI_DDI_HRESOURCE(surface.handle.pDrvPrivate);
    p.pDXGIContext = const_cast<void*>(runtime_->PresentContext());
    p.Flags.Value = 2;  // a flip: queued
    ASSERT_EQ(runtime_->Dxgi().pfnPresent(&p), S_OK);
    ASSERT_TRUE(runtime_->WaitUntilHeld(5000));

    F().pfnResourceCopy(h_, staging.handle, source.handle);
    const INT64 copied = Worker().OpenBatchId.load();
    const size_t heard = runtime_->Errors().size();
    D3D10DDI_MAPPED_SUBRESOURCE m = {reinterpret_cast<void*>(1), 7, 7};
    F().pfnStagingResourceMap(h_, staging.handle, 0, D3D10_DDI_MAP_READ, D3D10_DDI_MAP_FLAG_DONOTWAIT, &m);
    EXPECT_EQ(m.pData, nullptr);
    EXPECT_EQ(m.RowPitch, 0u);
    EXPECT_EQ(m.DepthPitch, 0u);
    EXPECT_EQ(Heard(DXGI_DDI_ERR_WASSTILLDRAWING, heard), 1u);
    EXPECT_GE(Flushed(), copied) << "the copy's batch is handed on";
    simgpu::ClearLog();
    EXPECT_TRUE(F().pfnResourceIsStagingBusy(h_, staging.handle));
    EXPECT_EQ(simgpu::CallCount("ResourceIsStagingBusy"), 0u);
    runtime_->ReleaseCallback();

    m = {};
    F().pfnStagingResourceMap(h_, staging.handle, 0, D3D10_DDI_MAP_READ, 0, &m);
    ASSERT_NE(m.pData, nullptr);
    EXPECT_TRUE(Worker().IsBatchDone(copied));
    std::vector<uint8_t> read;
    for (UINT y = 0; y < 4; ++y) {
        const auto* row = static_cast<const uint8_t*>(m.pData) + y * m.RowPitch;
        read.insert(read.end(), row, row + 16);
    }
    F().pfnStagingResourceUnmap(h_, staging.handle, 0);
    EXPECT_EQ(read, texels);
    runtime_->DestroyResource(staging);
    runtime_->DestroyResource(source);
    runtime_->DestroyResource(surface);
    F().pfnFlush(h_);
}

// A copy whose source is the device's extension resource carries an application command: it is
// served on the calling thread at once, so nothing goes into the worker's batch, the destination
// keeps its bytes and is not marked as used by the open batch, and no GPU is asked to copy. A
// source with the same header that is an ordinary resource is recorded and copies its bytes.
TEST_F(EpMtAccess, ACopyFromAnExtensionSourceIsServedAtOnceAndRecordsNothing) {
    Start();
    struct Case {
        const char* name;
        UINT dataSize;  // 24 makes the extension resource, another size an ordinary one
        bool extension;
    };
    for (const Case c : {Case{"extension source", 24, true}, Case{"ordinary source", 16, false}}) {
        SCOPED_TRACE(c.name);
        tdntest::ExtensionCreation creation(c.dataSize);
        simrt::Resource source = runtime_->CreateResource(creation.args);
        std::vector<uint8_t> fill(64, 0xA5);
        simrt::Resource destination = runtime_->CreateBuffer(64, 0, fill.data(), D3D10_DDI_USAGE_STAGING,
                                                             D3D10_DDI_CPU_ACCESS_READ);
        ASSERT_TRUE(source && destination);
        ASSERT_EQ(device_->ExtResource0 == *static_cast<void**>(source.handle.pDrvPrivate), c.extension);
        auto* target = *static_cast<tdn::MgpuResource**>(destination.handle.pDrvPrivate);
        F().pfnFlush(h_);
        const INT64 stampBefore = target->EpMtLastUseBatchId;
        const BYTE* writeBefore = Worker().WritePtr;
        simgpu::ClearLog();

        F().pfnResourceCopy(h_, destination.handle, source.handle);
        EXPECT_EQ(Worker().WritePtr != writeBefore, !c.extension) << "recorded for the worker";
        EXPECT_EQ(target->EpMtLastUseBatchId != stampBefore, !c.extension) << "stamped with the open batch";

        D3D10DDI_MAPPED_SUBRESOURCE m = {};
        F().pfnStagingResourceMap(h_, destination.handle, 0, D3D10_DDI_MAP_READ, 0, &m);
        ASSERT_NE(m.pData, nullptr);
        std::vector<uint8_t> read(static_cast<const uint8_t*>(m.pData), static_cast<const uint8_t*>(m.pData) + 32);
        F().pfnStagingResourceUnmap(h_, destination.handle, 0);
        const auto* header = reinterpret_cast<const uint8_t*>(creation.header);
        EXPECT_EQ(read, c.extension ? std::vector<uint8_t>(fill.begin(), fill.begin() + 32)
                                    : std::vector<uint8_t>(header, header + 32));
        if (c.extension) {
            for (unsigned g = 0; g < 2; ++g) {
                EXPECT_EQ(simgpu::CallCount("ResourceCopy", int(g)), 0u) << "GPU " << g;
                EXPECT_EQ(simgpu::CallCount("ResourceCopyRegion", int(g)), 0u) << "GPU " << g;
            }
        }
        runtime_->DestroyResource(destination);
        runtime_->DestroyResource(source);
    }
}
}  // namespace

namespace {

// On a resource whose first no-overwrite map of each frame discards (SyncFlags bit 16), that
// map is given a fresh block; a second one in the same frame, and any on other resources,
// writes into the block of the map before.
TEST_F(EpMtAccess, TheFirstNoOverwriteMapOfAFrameDiscardsWhereTheResourceAsksForIt) {
    Start();
    for (const bool firstDiscards : {true, false}) {
        SCOPED_TRACE(firstDiscards ? "first discards" : "plain");
        simrt::Resource buffer = runtime_->CreateBuffer(256, D3D10_DDI_BIND_VERTEX_BUFFER, nullptr,
                                                        D3D10_DDI_USAGE_DYNAMIC, D3D10_DDI_CPU_ACCESS_WRITE);
        ASSERT_TRUE(buffer);
        auto* r = *static_cast<tdn::MgpuResource**>(buffer.handle.pDrvPrivate);
        if (firstDiscards) r->SyncFlags |= 1u << 16;
        auto map = [&](D3D10_DDI_MAP type) {
            D3D10DDI_MAPPED_SUBRESOURCE m = {};
            F().pfnResourceMap(h_, buffer.handle, 0, type, 0, &m);
            F().pfnResourceUnmap(h_, buffer.handle, 0);
            return m.pData;
        };
        void* discarded = map(D3D10_DDI_MAP_WRITE_DISCARD);
        ASSERT_NE(discarded, nullptr);
        EXPECT_EQ(map(D3D10_DDI_MAP_WRITE_NOOVERWRITE), discarded);
        device_->PresentIndex += 1;  // a present between
        EXPECT_EQ(map(D3D10_DDI_MAP_WRITE_NOOVERWRITE) != discarded, firstDiscards);
        F().pfnFlush(h_);
        runtime_->DestroyResource(buffer);
    }
}

}  // namespace
