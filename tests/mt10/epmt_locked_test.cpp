// The EpMt entries under DeviceLock: which entry each slot of the runtime's tables holds, which
// members wait for a DeviceLock another thread holds (by settings word 176 and the GPU monitor),
// which park the worker around their direct work, and that results pass through.
#include "entry_set_fixture.h"

#include "ddi10/direct_ddi10.h"
#include "mt/mt_worker_thread.h"
#include "mt10/epmt_locked10.h"

#include <atomic>
#include <functional>
#include <chrono>
#include <string>
#include <thread>

namespace tdn {
namespace {

using namespace std::chrono_literals;

template <typename T>
constexpr auto Z = &ZeroCall<T>::Run;

// A resource creation whose record has these bind flags and, when asked, a primary.
template <UINT Bind, bool Primary>
INT64 Create11(void* entry, MgpuDevice10* device) {
    D3D11DDIARG_CREATERESOURCE args = {};
    DXGI_DDI_PRIMARY_DESC primary = {};
    args.BindFlags = Bind;
    if (Primary) args.pPrimaryDesc = &primary;
    reinterpret_cast<PFND3D11DDI_CREATERESOURCE>(entry)(D3D10DDI_HDEVICE{device}, &args, D3D10DDI_HRESOURCE{},
                                                       D3D10DDI_HRTRESOURCE{});
    return 0;
}

INT64 SwitchToGpu0(void*, MgpuDevice10* device) { return device->SwitchGpuMode(device, 1); }

enum class Table { Device, Dxgi, Extension, Retrieve, Switch };

// The slot's entry of the filled tables.
struct Filled {
    SentinelTables rt;
    void* Entry(MgpuDevice10* device, Table table, UINT slot) const {
        switch (table) {
        case Table::Device: return rt.device[slot];
        case Table::Dxgi: return rt.dxgi[slot];
        case Table::Extension: return device->DeviceExtensionTable[slot];
        case Table::Retrieve: return reinterpret_cast<void*>(rt.retrieve);
        default: return nullptr;
        }
    }
};

class EpMtLockedTest : public EntrySetFixture {
protected:
    void TearDown() override {
        release_ = true;
        EntrySetFixture::TearDown();
        SetWord(MgpuSettings::EpMtLockedMode, 0);
    }
    // A device of 11.x with an EpMt worker, its tables filled with the locked EpMt set.
    MgpuDevice10* Make(UINT lockedMode, bool monitor, bool freeThreaded, Filled& tables) {
        MgpuDevice10* device = Build(0xB0023);
        SetWord(MgpuSettings::EpMtLockedMode, lockedMode);
        if (monitor) device->GpuMonitor = reinterpret_cast<WorkerThread*>(&adapterTags[0]);
        for (UINT g = 0; g < adapter_.GpuCount; ++g) adapter_.GpuThreadingBits[g] = freeThreaded ? 1u : 0u;
        worker_ = MtWorkerThread::Create(4, 4096, 0, nullptr, nullptr, 1000, 10);
        EXPECT_NE(worker_, nullptr);
        device->EpMtQueue = worker_;
        tables.rt.HandTo(&args_);
        FillDeviceFuncsEpMtLocked(device, &args_);
        return device;
    }
    // Whether `call` on a thread of its own is still running after a while: the bound is long
    // for a call that does not wait, short for one that does.
    static bool StillRunning(void* entry, MgpuDevice10* device, INT64 (*call)(void*, MgpuDevice10*),
                             const std::function<void()>& unblock) {
        std::atomic<bool> done{false};
        std::thread caller([&] {
            call(entry, device);
            done = true;
        });
        const auto start = std::chrono::steady_clock::now();
        while (!done.load() && std::chrono::steady_clock::now() - start < 50ms) std::this_thread::sleep_for(1ms);
        const bool running = !done.load();
        unblock();
        caller.join();
        return running;
    }
    // A command on the worker that runs until the test lets it go.
    void OccupyWorker() {
        release_ = false;
        running_ = false;
        const MtCommandHandler hold = [](void*, MtCommand*) {
            running_ = true;
            const auto start = std::chrono::steady_clock::now();
            while (!release_.load() && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
        };
        ASSERT_NE(worker_->AllocCommand(hold, 16), nullptr);
        worker_->FlushBatch();
        while (!running_.load()) std::this_thread::sleep_for(1ms);
    }
    static inline std::atomic<bool> release_{true}, running_{false};
    MtWorkerThread* worker_ = nullptr;
};

// Each slot holds what the locked EpMt set is to put there: the EpMt member itself where the
// set takes no lock, the locked or direct set's member where it borrows one, the stubs, and an
// entry of its own everywhere else.
TEST_F(EpMtLockedTest, EachSlotHoldsItsMemberOrTheBorrowedOne) {
    using M = DeviceMember;
    const EntrySet10& locked = *EntrySet10Of(EntrySetKind::EpMtLocked);
    const EntrySet10& epMt = *EntrySet10Of(EntrySetKind::EpMt);
    const EntrySet10& lockedDirect = *EntrySet10Of(EntrySetKind::Locked);
    const EntrySet10& direct = *EntrySet10Of(EntrySetKind::Direct);
    UINT count = 0;
    const DeviceSlotRow* rows = DeviceSlotRows(&count);
    const auto from = [&](M m) -> const EntrySet10* {
        switch (m) {
        case M::DestroyDevice: case M::DeviceFunc165: return &epMt;
        case M::CommandListExecute: return &lockedDirect;
        case M::CheckDirectFlipSupport: case M::RecycleCreateCommandList: case M::CalcPrivateObjectSize:
        case M::CalcPrivateDeferredContextSize: case M::RelocateDeviceFuncs: case M::AbandonCommandList:
        case M::RecycleCommandList: case M::RecycleCreateDeferredContext:
            // (the last: the direct plain creation of a deferred context)
            return &direct;
        default: return nullptr;
        }
    };
    for (UINT i = 0; i < count; ++i) {
        SCOPED_TRACE(testing::Message() << "slot " << rows[i].Slot << " gate " << std::hex << rows[i].Gate);
        const M m = rows[i].Member;
        if (const EntrySet10* owner = from(m)) {
            EXPECT_EQ(locked.Device[i], owner->Device[i]);
        } else if (locked.Device[i]) {
            EXPECT_NE(locked.Device[i], epMt.Device[i]);
            EXPECT_NE(locked.Device[i], direct.Device[i]);
            EXPECT_NE(locked.Device[i], lockedDirect.Device[i]);
        }
    }
    for (UINT k = 0; k < kDeviceExtensionEntries; ++k) {
        SCOPED_TRACE(testing::Message() << "extension " << k);
        if (k == 64) {
            EXPECT_EQ(locked.Extension[k], nullptr);
        } else if (k == 48) {
            EXPECT_EQ(locked.Extension[k], direct.Extension[k]);
        } else if (k == 59 || k == 63) {
            EXPECT_EQ(locked.Extension[k], lockedDirect.Extension[k]);
        } else {
            EXPECT_NE(locked.Extension[k], epMt.Extension[k]);
            EXPECT_NE(locked.Extension[k], lockedDirect.Extension[k]);
        }
    }
    for (UINT k = 0; k < kDxgiMemberCount; ++k) {
        SCOPED_TRACE(testing::Message() << "dxgi member " << k);
        const bool failing = k == UINT(DxgiMember::OfferResources1) || k == UINT(DxgiMember::ReclaimResources1);
        if (failing) {
            EXPECT_EQ(locked.Dxgi[k], direct.Dxgi[k]);
        } else {
            EXPECT_NE(locked.Dxgi[k], epMt.Dxgi[k]);
        }
    }
    for (UINT k = 0; k < kVideoMemberCount; ++k) {
        SCOPED_TRACE(testing::Message() << "video member " << k);
        const VideoMember v = VideoMember(k);
        if (v == VideoMember::CheckVideoDecoderFormat || v == VideoMember::CheckVideoProcessorFormat) {
            EXPECT_EQ(locked.Video[k], lockedDirect.Video[k]);
        } else if (v == VideoMember::Nop || v == VideoMember::FailStub) {
            EXPECT_EQ(locked.Video[k], direct.Video[k]);
        } else if (!IsVideoSizeMember(v)) {
            EXPECT_NE(locked.Video[k], epMt.Video[k]);
        }
    }
    EXPECT_NE(reinterpret_cast<void*>(locked.RetrieveSubObject), reinterpret_cast<void*>(epMt.RetrieveSubObject));
    EXPECT_NE(locked.SwitchGpuMode, epMt.SwitchGpuMode);
}

// With DeviceLock held on another thread, each member waits or not as its row says: every
// path under the rule, the creations by word 176 and the monitor, the ordinary CreateResource
// without either, the checks only at 1, DeviceFunc165 never.
TEST_F(EpMtLockedTest, MembersWaitForAHeldDeviceLockByTheirRow) {
    struct Case {
        const char* what;
        Table table;
        UINT slot;
        INT64 (*call)(void*, MgpuDevice10*);
        bool monitor;
        UINT mode;
        bool waits;
    };
    const Case cases[] = {
        {"draw", Table::Device, 7, Z<PFND3D10DDI_DRAW>, false, 0, true},
        {"text filter size", Table::Device, 100, Z<PFND3D10DDI_SETTEXTFILTERSIZE>, false, 0, true},
        {"wait idle", Table::Device, 151, Z<PFND3D11_1DDI_ASSIGNDEBUGBINARY>, false, 0, true},
        {"resource priority", Table::Dxgi, 3, &DxgiZeroCall<PFNDDXGIDDI_SETRESOURCEPRIORITY>::Run, false, 0, true},
        {"extension 5", Table::Extension, 5, Z<PFNTDN_EXTENSIONENTRY>, false, 0, true},
        {"extension 2", Table::Extension, 2, Z<PFNTDN_EXTENSIONENTRY>, false, 0, true},
        {"retrieve", Table::Retrieve, 0, Z<PFND3D10DDI_RETRIEVESUBOBJECT>, false, 0, true},
        {"switch", Table::Switch, 0, SwitchToGpu0, false, 0, true},
        {"device func 165", Table::Device, 165, Z<PFND3DWDDM2_0DDI_DEVICEFUNC165>, true, 1, false},
        // The creations: word 176 at 0 locks only with a monitor, any other value always.
        {"sampler", Table::Device, 90, Z<PFND3D10DDI_CREATESAMPLER>, false, 0, false},
        {"sampler", Table::Device, 90, Z<PFND3D10DDI_CREATESAMPLER>, true, 0, true},
        {"sampler", Table::Device, 90, Z<PFND3D10DDI_CREATESAMPLER>, false, 1, true},
        {"sampler", Table::Device, 90, Z<PFND3D10DDI_CREATESAMPLER>, false, 2, true},
        {"view", Table::Device, 62, Z<PFND3DWDDM2_0DDI_CREATESHADERRESOURCEVIEW>, false, 0, false},
        {"view", Table::Device, 62, Z<PFND3DWDDM2_0DDI_CREATESHADERRESOURCEVIEW>, false, 2, true},
        {"view", Table::Device, 62, Z<PFND3DWDDM2_0DDI_CREATESHADERRESOURCEVIEW>, true, 0, true},
        // CreateResource: unlocked only for an ordinary resource with word 176 not 1 and no monitor.
        {"resource", Table::Device, 58, Create11<0x8, false>, false, 0, false},
        {"resource", Table::Device, 58, Create11<0x8, false>, false, 2, false},
        {"resource", Table::Device, 58, Create11<0x8, false>, false, 1, true},
        {"resource", Table::Device, 58, Create11<0x8, false>, true, 0, true},
        {"presentable resource", Table::Device, 58, Create11<0x80, false>, false, 0, true},
        {"primary", Table::Device, 58, Create11<0x8, true>, false, 2, true},
        // The gated checks: only at 1.
        {"format support", Table::Device, 95, Z<PFND3D10DDI_CHECKFORMATSUPPORT>, true, 0, false},
        {"format support", Table::Device, 95, Z<PFND3D10DDI_CHECKFORMATSUPPORT>, false, 2, false},
        {"format support", Table::Device, 95, Z<PFND3D10DDI_CHECKFORMATSUPPORT>, false, 1, true},
        {"quality levels", Table::Device, 96, Z<PFND3DWDDM1_3DDI_CHECKMULTISAMPLEQUALITYLEVELS>, false, 1, true},
        {"counter", Table::Device, 98, Z<PFND3D10DDI_CHECKCOUNTER>, true, 2, false},
        {"counter", Table::Device, 98, Z<PFND3D10DDI_CHECKCOUNTER>, false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " monitor " << c.monitor << " word 176 at " << c.mode);
        Filled tables;
        MgpuDevice10* device = Make(c.mode, c.monitor, false, tables);
        void* entry = tables.Entry(device, c.table, c.slot);
        ASSERT_TRUE(c.table == Table::Switch || !SentinelTables::Unset(entry));
        EnterCriticalSection(&device->DeviceLock);
        bool left = false;
        EXPECT_EQ(StillRunning(entry, device, c.call,
                               [&] {
                                   LeaveCriticalSection(&device->DeviceLock);
                                   left = true;
                               }),
                  c.waits);
        ASSERT_TRUE(left);
        EXPECT_TRUE(device->ModeSwitchBatchId == 0 || worker_->WaitForBatch(INT64(device->ModeSwitchBatchId)));
        EXPECT_TRUE(TryEnterCriticalSection(&device->DeviceLock)) << "left free on every path";
        LeaveCriticalSection(&device->DeviceLock);
    }
}

// Direct work beside the worker parks it unless every GPU's driver is free-threaded: the
// creations and checks that run their direct members with word 176 not 1 (at 0 without a
// monitor also without the lock) wait for the command the worker is running; with word 176 at 1
// the EpMt members meet the worker themselves.
TEST_F(EpMtLockedTest, DirectWorkBesideTheWorkerParksItUnlessEveryGpuIsFreeThreaded) {
    struct Case {
        const char* what;
        UINT slot;
        INT64 (*call)(void*, MgpuDevice10*);
        UINT mode;
        bool freeThreaded;
        bool waits;
    };
    const Case cases[] = {
        {"sampler", 90, Z<PFND3D10DDI_CREATESAMPLER>, 0, false, true},
        {"sampler", 90, Z<PFND3D10DDI_CREATESAMPLER>, 0, true, false},
        {"sampler", 90, Z<PFND3D10DDI_CREATESAMPLER>, 2, false, true},
        {"sampler", 90, Z<PFND3D10DDI_CREATESAMPLER>, 2, true, false},
        {"sampler", 90, Z<PFND3D10DDI_CREATESAMPLER>, 1, true, true},
        {"view", 62, Z<PFND3DWDDM2_0DDI_CREATESHADERRESOURCEVIEW>, 1, false, true},
        {"view", 62, Z<PFND3DWDDM2_0DDI_CREATESHADERRESOURCEVIEW>, 1, true, false},
        {"resource", 58, Create11<0x8, false>, 0, false, true},
        {"resource", 58, Create11<0x8, false>, 0, true, false},
        {"format support", 95, Z<PFND3D10DDI_CHECKFORMATSUPPORT>, 0, false, true},
        {"format support", 95, Z<PFND3D10DDI_CHECKFORMATSUPPORT>, 2, true, false},
        {"counter", 98, Z<PFND3D10DDI_CHECKCOUNTER>, 0, false, true},
        {"counter", 98, Z<PFND3D10DDI_CHECKCOUNTER>, 0, true, false},
        {"counter", 98, Z<PFND3D10DDI_CHECKCOUNTER>, 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " word 176 at " << c.mode << " free-threaded " << c.freeThreaded);
        Filled tables;
        MgpuDevice10* device = Make(c.mode, false, c.freeThreaded, tables);
        OccupyWorker();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(StillRunning(tables.Entry(device, Table::Device, c.slot), device, c.call, [] { release_ = true; }),
                  c.waits);
        worker_->WaitIdle();
    }
}

// What the members answer passes through: the direct answers of the checks and an E_NOTIMPL of
// a member not served, under the lock and without it.
TEST_F(EpMtLockedTest, ResultsPassThrough) {
    for (const UINT mode : {0u, 1u, 2u}) {
        SCOPED_TRACE(mode);
        Filled tables;
        MgpuDevice10* device = Make(mode, false, false, tables);
        UINT support = 0xDEAD;
        reinterpret_cast<PFND3D10DDI_CHECKFORMATSUPPORT>(tables.rt.device[95])(D3D10DDI_HDEVICE{device},
                                                                              DXGI_FORMAT_R8G8B8A8_UNORM, &support);
        UINT directSupport = 0xBEEF;
        DirectDdi10::CheckFormatSupport(D3D10DDI_HDEVICE{device}, DXGI_FORMAT_R8G8B8A8_UNORM, &directSupport);
        EXPECT_EQ(support, directSupport);
        EXPECT_EQ(ZeroCall<PFNTDN_EXTENSIONENTRY>::Run(device->DeviceExtensionTable[71], device), E_NOTIMPL);
        EXPECT_EQ(Missing(), "EpMtLockedDdi10::Extension71");
        EXPECT_TRUE(TryEnterCriticalSection(&device->DeviceLock));
        LeaveCriticalSection(&device->DeviceLock);
    }
}

}  // namespace
}  // namespace tdn
