// The four entry sets as the module's start-up registered them: what each fills under every
// interface, what its entries answer, and the EpMt destruction.
#include "entry_set_fixture.h"

#include "d3d10/device_funcs.h"
#include "mt/mt_worker_thread.h"

#include <chrono>
#include <thread>
#include <vector>

namespace tdn {
namespace {

using Fill = void (*)(MgpuDevice10*, D3D10DDIARG_CREATEDEVICE*);
using VideoFill = void (*)(const MgpuDevice10*, const D3D11_1DDI_RETRIEVESUBOBJECT_PARAMS*);
const struct Family {
    EntrySetKind kind;
    const char* name;
    Fill fill;
    VideoFill videoFill;
} kFamilies[] = {
    {EntrySetKind::Direct, "DirectDdi10", FillDeviceFuncsDirect, FillVideoFuncsDirect},
    {EntrySetKind::Locked, "LockedDdi10", FillDeviceFuncsLocked, FillVideoFuncsLocked},
    {EntrySetKind::EpMt, "EpMtDdi10", FillDeviceFuncsEpMt, FillVideoFuncsEpMt},
    {EntrySetKind::EpMtLocked, "EpMtLockedDdi10", FillDeviceFuncsEpMtLocked, FillVideoFuncsEpMtLocked},
};

class EntryFamiliesTest : public EntrySetFixture {};

// For every interface the runtime may ask for and every family: the device table is written
// whole up to the interface's size and not past it, no written DXGI, video or extension entry
// is missing; then pruning takes out what GPU 0 lacks but never entries 174 and 175, and with
// settings word 49 at 0 DXGI 9 and 10 from 11.14 on.
TEST_F(EntryFamiliesTest, EveryFamilyFillsTheGatesWholeAndNothingPast) {
    const struct {
        UINT iface, version, deviceEntries;
    } cases[] = {
        {0xA0000, 0x1779, 101}, {0xA0001, 0, 101},      {0xA0002, 0, 103},     {0xB0009, 9, 150},
        {0xB000F, 0, 155},      {0xB0010, 0, 164},      {0xB0020, 0, 168},     {0xB0022, 0, 170},
        {0xB0023, 0x40000, 174}, {0xB0023, 0x50000, 174}, {0xB0024, 0, 174},   {0xB0025, 0, 174},
        {0xB0026, 0, 174},      {0xB0027, 0, 176},
    };
    for (const Family& family : kFamilies) {
        const EntrySet10* set = EntrySet10Of(family.kind);
        ASSERT_NE(set, nullptr) << family.name;
        EXPECT_STREQ(set->Name, family.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << family.name << " " << std::hex << c.iface << " " << c.version);
            MgpuDevice10* device = Build(c.iface, c.version);
            // Both GPUs offer and reclaim, so the fill writes DXGI 9 and 10.
            kt_[22] = kt_[23] = &adapterTags[0];
            for (UINT g = 0; g < 2; ++g) device->GpuDxgiFuncs[g][9] = device->GpuDxgiFuncs[g][10] = &adapterTags[g];
            SentinelTables rt;
            rt.HandTo(&args_);
            family.fill(device, &args_);

            for (UINT k = 0; k < kDeviceFuncEntries; ++k) {
                if (k < c.deviceEntries) {
                    EXPECT_FALSE(SentinelTables::Unset(rt.device[k])) << k;
                } else {
                    EXPECT_EQ(rt.device[k], &SentinelTables::sentinel) << k;
                }
            }
            for (UINT k = 0; k < kDxgiFuncEntries; ++k) EXPECT_NE(rt.dxgi[k], nullptr) << k;
            const bool presentsOf22 = c.iface > 0xB0023 || (c.iface == 0xB0023 && c.version >> 16 >= 5);
            if (c.iface >= 0xB0010) {
                EXPECT_EQ(rt.dxgi[16], set->Dxgi[UINT(presentsOf22 ? DxgiMember::Present1WDDM2_2 : DxgiMember::Present1)]);
                EXPECT_EQ(rt.dxgi[20] == set->Dxgi[UINT(DxgiMember::PresentMultiplaneOverlay1WDDM2_2)], presentsOf22);
            }
            EXPECT_EQ(rt.retrieve != nullptr, device->DdiInterface >= 0xB000F);
            for (UINT k = 0; k < kDeviceExtensionEntries; ++k) {
                EXPECT_EQ(device->DeviceExtensionTable[k] == nullptr, k == 64) << "extension " << k;
            }
            EXPECT_NE(device->SwitchGpuMode, nullptr);
            if (device->DdiInterface >= 0xB000F) {
                D3D11_1DDI_RETRIEVESUBOBJECT_PARAMS request = {};
                request.pVideoFuncs = reinterpret_cast<D3D11_1DDI_VIDEODEVICEFUNCS*>(rt.video);
                family.videoFill(device, &request);
                for (UINT k = 0; k < kVideoFuncEntries; ++k) EXPECT_NE(rt.video[k], nullptr) << "video " << k;
            }

            // GPU 0 (the runtime's interface) lacks Draw and entries 174/175; GPU 1 lacks
            // everything but was made with a lower interface, so it is not asked.
            device->ActiveGpuMask = 0x3;
            device->GpuDdiInterface[0] = c.iface;
            device->GpuDdiInterface[1] = 0xA0001;
            for (UINT k = 0; k < kDeviceFuncEntries; ++k) device->GpuDeviceFuncs[0][k] = &adapterTags[0];
            for (UINT k = 0; k < kDxgiFuncEntries; ++k) device->GpuDxgiFuncs[0][k] = &adapterTags[0];
            device->GpuDeviceFuncs[0][7] = device->GpuDeviceFuncs[0][174] = device->GpuDeviceFuncs[0][175] = nullptr;
            void* kept174 = rt.device[174];
            void* kept175 = rt.device[175];
            PruneDeviceFuncs(device, &args_);
            EXPECT_EQ(rt.device[7], nullptr);
            EXPECT_EQ(rt.device[174], kept174);
            EXPECT_EQ(rt.device[175], kept175);
            const bool eleven14 = (c.iface >> 16) > 11 || ((c.iface >> 16) == 11 && (c.iface & 0xFFFF) >= 14);
            EXPECT_EQ(rt.dxgi[9] == nullptr && rt.dxgi[10] == nullptr, eleven14);
        }
    }
}

// One entry as a family serves it, and what calling it shows: its answer, the name it reports
// as not served (empty: none), and whether the runtime's error callback heard E_NOTIMPL.
struct EntryCase {
    EntrySetKind kind;
    UINT iface;
    enum Table { Device, Dxgi, Video, Extension, Retrieve } table;
    UINT slot;
    INT64 (*call)(void*, MgpuDevice10*);
    INT64 answer;
    const char* missing;
    bool reported;
};

template <typename T>
constexpr auto Z = &ZeroCall<T>::Run;

TEST_F(EntryFamiliesTest, EntriesAnswerAsTheirFamilyServesThem) {
    using K = EntrySetKind;
    using C = EntryCase;
    constexpr INT64 notImpl = E_NOTIMPL, fail = E_FAIL;
    const EntryCase cases[] = {
        // The draw and state entries are served: with no policy and no state they do nothing.
        {K::Direct, 0xB0023, C::Device, 7, Z<PFND3D10DDI_DRAW>, 0, "", false},
        {K::Direct, 0xB0023, C::Device, 105, Z<PFND3D11DDI_COMMANDLISTEXECUTE>, 0, "DirectDdi10::CommandListExecute", true},
        {K::Locked, 0xB0023, C::Device, 105, Z<PFND3D11DDI_COMMANDLISTEXECUTE>, 0, "LockedDdi10::CommandListExecute", true},
        // Slot 0 before 11.1: the plain upload in the calling-thread sets (served: a null resource is
        // dropped, nothing is missing), the map-based one in the EpMt sets (served alike).
        {K::Locked, 0xA0001, C::Device, 0, Z<PFND3D10DDI_RESOURCEUPDATESUBRESOURCEUP>, 0, "", false},
        {K::EpMt, 0xA0001, C::Device, 0, Z<PFND3D10DDI_RESOURCEUPDATESUBRESOURCEUP>, 0, "", false},
        {K::EpMtLocked, 0xB0023, C::Device, 0, Z<PFND3D11_1DDI_RESOURCEUPDATESUBRESOURCEUP>, 0, "", false},
        {K::EpMtLocked, 0xB0023, C::Device, 7, Z<PFND3D10DDI_DRAW>, 0, "", false},
        {K::Direct, 0xB0023, C::Device, 23, Z<PFND3D10DDI_IA_SETTOPOLOGY>, 0, "", false},
        {K::Locked, 0xB0023, C::Device, 23, Z<PFND3D10DDI_IA_SETTOPOLOGY>, 0, "", false},
        // The staging maps are the served map entries: a null resource is refused, nothing is missing.
        {K::Direct, 0xB0023, C::Device, 24, Z<PFND3D10DDI_RESOURCEMAP>, 0, "", true},
        {K::Locked, 0xB0023, C::Device, 25, Z<PFND3D10DDI_RESOURCEUNMAP>, 0, "", false},
        {K::EpMt, 0xB0023, C::Device, 24, Z<PFND3D10DDI_RESOURCEMAP>, 0, "", true},
        {K::Direct, 0xA0001, C::Device, 55, Z<PFND3D10DDI_RELOCATEDEVICEFUNCS>, 0, "", false},
        {K::EpMtLocked, 0xB0027, C::Device, 55, Z<PFND3DWDDM2_6DDI_RELOCATEDEVICEFUNCS>, 0, "", false},
        {K::Direct, 0xB0023, C::Device, 100, Z<PFND3D10DDI_SETTEXTFILTERSIZE>, 0, "", false},
        {K::EpMt, 0xB0023, C::Device, 100, Z<PFND3D10DDI_SETTEXTFILTERSIZE>, 0, "", false},
        // The format query is the served direct member: with no GPU to ask nothing is missing.
        {K::Locked, 0xB0023, C::Device, 95, Z<PFND3D10DDI_CHECKFORMATSUPPORT>, 0, "", false},
        {K::EpMtLocked, 0xB0023, C::Device, 105, Z<PFND3D11DDI_COMMANDLISTEXECUTE>, 0,
         "LockedDdi10::CommandListExecute", true},
        {K::Direct, 0xB0023, C::Device, 118, Z<PFND3D11DDI_CALCPRIVATEDEFERREDCONTEXTSIZE>, 0,
         "DirectDdi10::CalcPrivateDeferredContextSize", true},
        {K::EpMtLocked, 0xB0023, C::Device, 118, Z<PFND3D11DDI_CALCPRIVATEDEFERREDCONTEXTSIZE>, 0,
         "DirectDdi10::CalcPrivateDeferredContextSize", true},
        {K::Direct, 0xB0023, C::Device, 122, Z<PFND3D11DDI_CREATECOMMANDLIST>, 0, "DirectDdi10::CreateCommandList", true},
        {K::EpMt, 0xB0023, C::Device, 122, Z<PFND3D11DDI_CREATECOMMANDLIST>, 0, "", false},
        {K::EpMt, 0xB0023, C::Device, 147, Z<PFND3D11DDI_RECYCLECREATECOMMANDLIST>, fail, "", false},
        {K::EpMtLocked, 0xB0023, C::Device, 147, Z<PFND3D11DDI_RECYCLECREATECOMMANDLIST>, notImpl,
         "DirectDdi10::RecycleCreateCommandList", false},
        {K::Direct, 0xB0023, C::Device, 148, Z<PFND3D11DDI_RECYCLECREATEDEFERREDCONTEXT>, notImpl,
         "DirectDdi10::CreateDeferredContext", false},
        {K::Locked, 0xB0023, C::Device, 148, Z<PFND3D11DDI_RECYCLECREATEDEFERREDCONTEXT>, notImpl,
         "LockedDdi10::RecycleCreateDeferredContext", false},
        {K::EpMt, 0xB0023, C::Device, 148, Z<PFND3D11DDI_RECYCLECREATEDEFERREDCONTEXT>, fail, "", false},
        {K::EpMtLocked, 0xB0023, C::Device, 148, Z<PFND3D11DDI_RECYCLECREATEDEFERREDCONTEXT>, notImpl,
         "DirectDdi10::CreateDeferredContext", false},
        {K::Locked, 0xB0023, C::Device, 149, Z<PFND3D11DDI_RECYCLEDESTROYCOMMANDLIST>, 0,
         "LockedDdi10::DestroyCommandList", true},
        {K::EpMt, 0xB0023, C::Device, 149, Z<PFND3D11DDI_RECYCLEDESTROYCOMMANDLIST>, 0,
         "EpMtDdi10::RecycleDestroyCommandList", true},
        {K::EpMt, 0xB0023, C::Device, 151, Z<PFND3D11_1DDI_ASSIGNDEBUGBINARY>, 0, "", false},
        {K::Locked, 0xB0023, C::Device, 97, Z<PFND3D10DDI_CHECKCOUNTERINFO>, 0, "", false},
        {K::EpMtLocked, 0xB0023, C::Device, 97, Z<PFND3D10DDI_CHECKCOUNTERINFO>, 0, "", false},
        // An EpMt member whose direct work is missing reaches the direct placeholder (the DXGI
        // trims below); one whose direct work exists runs it.
        {K::EpMt, 0xB0023, C::Device, 164, Z<PFND3DWDDM2_0DDI_DEVICEFUNC164>, 0, "", false},
        {K::EpMtLocked, 0xB0023, C::Device, 165, Z<PFND3DWDDM2_0DDI_DEVICEFUNC165>, 0, "", false},
        {K::EpMtLocked, 0xB0023, C::Device, 62, Z<PFND3DWDDM2_0DDI_CREATESHADERRESOURCEVIEW>, 0, "", false},
        // The EpMt creations are the direct ones: a null record makes nothing, nothing is missing.
        {K::EpMt, 0xB0023, C::Device, 62, Z<PFND3DWDDM2_0DDI_CREATESHADERRESOURCEVIEW>, 0, "", false},
        {K::EpMtLocked, 0xB0027, C::Device, 175, Z<PFND3DWDDM2_6DDI_DEVICEFUNC175>, 0, "", false},
        // Every size query answers 8 in every family, in the form of its slot.
        {K::Direct, 0xA0002, C::Device, 61, Z<PFND3D10_1DDI_CALCPRIVATESHADERRESOURCEVIEWSIZE>, 8, "", false},
        {K::Locked, 0xB0023, C::Device, 61, Z<PFND3DWDDM2_0DDI_CALCPRIVATESHADERRESOURCEVIEWSIZE>, 8, "", false},
        {K::EpMt, 0xB000A, C::Device, 117, Z<PFND3D11DDI_CALCDEFERREDCONTEXTHANDLESIZE>, 8, "", false},
        {K::EpMtLocked, 0xB0023, C::Device, 170, Z<PFND3DWDDM2_3DDI_CALCPRIVATESHADERCACHESESSIONSIZE>, 8, "", false},
        // Present1 of the WDDM 2.2 form on a device without a policy presents nothing.
        {K::Direct, 0xB0023, C::Dxgi, 16, &DxgiZeroCall<PFNDDXGIDDI_PRESENT1>::Run, 0, "", false},
        // A blit without a device is nothing to do; the EpMt DXGI members run the direct work,
        // through the locked set as well: the trim answers the GPUs' refusal.
        {K::EpMt, 0xB0023, C::Dxgi, 8, &DxgiZeroCall<PFNDDXGIDDI_BLT1>::Run, 0, "", false},
        {K::EpMtLocked, 0xB0023, C::Dxgi, 8, &DxgiZeroCall<PFNDDXGIDDI_BLT1>::Run, 0, "", false},
        {K::EpMt, 0xB0023, C::Dxgi, 18, &DxgiZeroCall<PFNDDXGIDDI_TRIMRESIDENCYSET>::Run, fail, "", false},
        {K::EpMtLocked, 0xB0023, C::Dxgi, 18, &DxgiZeroCall<PFNDDXGIDDI_TRIMRESIDENCYSET>::Run, fail, "", false},
        {K::Locked, 0xB0023, C::Extension, 1, Z<PFNTDN_EXTENSIONENTRY>, 0, "", false},
        {K::Direct, 0xB0023, C::Extension, 5, Z<PFNTDN_EXTENSIONENTRY>, notImpl, "DirectDdi10::Extension5", false},
        // The locked set's entry 48 is the direct one, the EpMt-with-lock set's 59 the locked one:
        // served, each answers without a record; an entry not served names the locked set.
        {K::Locked, 0xB0023, C::Extension, 48, Z<PFNTDN_EXTENSIONENTRY>, 0, "", false},
        {K::Locked, 0xB0023, C::Extension, 51, Z<PFNTDN_EXTENSIONENTRY>, notImpl, "LockedDdi10::Extension51", false},
        {K::EpMtLocked, 0xB0023, C::Extension, 59, Z<PFNTDN_EXTENSIONENTRY>, 0, "", false},
        {K::EpMtLocked, 0xB0023, C::Extension, 71, Z<PFNTDN_EXTENSIONENTRY>, notImpl, "EpMtLockedDdi10::Extension71",
         false},
        {K::EpMtLocked, 0xB0023, C::Video, 2, Z<PFND3D11_1DDI_CHECKVIDEODECODERFORMAT>, 0,
         "LockedDdi10::CheckVideoDecoderFormat", true},
        // The video view destroys are the served view destroy: a null handle is nothing to end.
        {K::Direct, 0xB0023, C::Video, 50, Z<PFND3D11_1DDI_DESTROYVIDEODECODEROUTPUTVIEW>, 0, "", false},
        {K::EpMt, 0xB0023, C::Video, 56, Z<PFND3D11_1DDI_DESTROYVIDEOPROCESSOROUTPUTVIEW>, 0,
         "EpMtDdi10::DestroyVideoView", true},
        {K::Locked, 0xB0023, C::Video, 60, Z<PFND3D11_1DDI_CALCPRIVATECRYPTOSESSIONSIZE>, 8, "", false},
        {K::EpMt, 0xB0023, C::Video, 92, Z<PFND3DWDDM2_0DDI_VIDEOFUNC92>, fail, "", false},
        {K::Locked, 0xB0025, C::Video, 96, Z<PFND3DWDDM2_4DDI_VIDEOFUNC96>, notImpl, "LockedDdi10::VideoFunc96", false},
        // RetrieveSubObject is the direct one after a drain: a request without a record fails.
        {K::EpMt, 0xB0023, C::Retrieve, 0, Z<PFND3D10DDI_RETRIEVESUBOBJECT>, fail, "", false},
    };
    for (const EntryCase& c : cases) {
        const EntrySet10& set = *EntrySet10Of(c.kind);
        SCOPED_TRACE(testing::Message() << set.Name << " " << std::hex << c.iface << " table " << c.table << " "
                                        << std::dec << c.slot);
        MgpuDevice10* device = Build(c.iface, 0x50000);
        SentinelTables rt;
        rt.HandTo(&args_);
        FillDeviceFuncs(device, &args_, set);
        D3D11_1DDI_RETRIEVESUBOBJECT_PARAMS request = {};
        request.pVideoFuncs = reinterpret_cast<D3D11_1DDI_VIDEODEVICEFUNCS*>(rt.video);
        FillVideoFuncs(device, request.pVideoFuncs, set);
        void* entry = c.table == C::Device      ? rt.device[c.slot]
                      : c.table == C::Dxgi      ? rt.dxgi[c.slot]
                      : c.table == C::Video     ? rt.video[c.slot]
                      : c.table == C::Extension ? device->DeviceExtensionTable[c.slot]
                                                : reinterpret_cast<void*>(rt.retrieve);
        ASSERT_FALSE(SentinelTables::Unset(entry));
        NoteMissingFunction10("");
        errors = 0;
        EXPECT_EQ(c.call(entry, device), c.answer);
        EXPECT_EQ(Missing(), c.missing);
        EXPECT_EQ(errors.load(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(lastError.load(), *c.missing ? E_NOTIMPL : E_INVALIDARG);
        }
        EXPECT_TRUE(TryEnterCriticalSection(&device->DeviceLock));  // left free on the way out
        LeaveCriticalSection(&device->DeviceLock);
    }
}

// Moving between GPUs reaches MigrateApp (the adapter then runs on the target GPU, moved
// there by the application's migration): the direct and locked sets at once, the EpMt sets
// behind what is recorded, from the worker, with the batch remembered.
TEST_F(EntryFamiliesTest, TheModeSwitchReachesMigrateApp) {
    for (const EntrySetKind kind : {EntrySetKind::Direct, EntrySetKind::Locked}) {
        MgpuDevice10* device = Build(0xB0023);
        FillDeviceFuncs(device, &args_, *EntrySet10Of(kind));
        device->Adapter->PrimaryGpu = 1;
        device->Adapter->PassthroughReason = ReasonDefault;
        NoteMissingFunction10("");
        EXPECT_EQ(device->SwitchGpuMode(device, 1), 0u);
        EXPECT_EQ(Missing(), "");
        EXPECT_EQ(device->Adapter->PrimaryGpu, 0u);
        EXPECT_EQ(device->Adapter->PassthroughReason, UINT(ReasonAppMigrated));
    }
    for (const EntrySetKind kind : {EntrySetKind::EpMt, EntrySetKind::EpMtLocked}) {
        MgpuDevice10* device = Build(0xB0023);
        MtWorkerThread* worker = MtWorkerThread::Create(4, 4096, 0, nullptr, nullptr, 1000, 10);
        ASSERT_NE(worker, nullptr);
        device->EpMtQueue = worker;
        FillDeviceFuncs(device, &args_, *EntrySet10Of(kind));
        const INT64 open = worker->OpenBatchId.load();
        NoteMissingFunction10("");
        EXPECT_EQ(device->SwitchGpuMode(device, 0), 0u);
        EXPECT_EQ(Missing(), "");  // not on this thread
        EXPECT_EQ(device->ModeSwitchBatchId, UINT64(open));
        EXPECT_EQ(worker->OpenBatchId.load(), open + 1);  // the switch went to the worker at once
        EXPECT_TRUE(worker->WaitForBatch(open));
        EXPECT_TRUE(worker->IsBatchDone(open));
    }
}

// A queued switch is marked with its target until the worker has run it (1: to GPU 0, 2: to
// GPU 1); one the worker refuses is made at once and leaves no mark.
TEST_F(EntryFamiliesTest, AQueuedModeSwitchIsMarkedUntilTheWorkerRanIt) {
    static std::atomic<bool> release;
    const MtCommandHandler hold = [](void*, MtCommand*) {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (const EntrySetKind kind : {EntrySetKind::EpMt, EntrySetKind::EpMtLocked}) {
        for (const UINT target : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << EntrySet10Of(kind)->Name << " target " << target);
            release = false;
            MgpuDevice10* device = Build(0xB0023);
            MtWorkerThread* worker = MtWorkerThread::Create(4, 4096, 0, nullptr, nullptr, 1000, 10);
            ASSERT_NE(worker, nullptr);
            device->EpMtQueue = worker;
            FillDeviceFuncs(device, &args_, *EntrySet10Of(kind));
            ASSERT_NE(worker->AllocCommand(hold, 16), nullptr);
            ASSERT_EQ(device->SwitchGpuMode(device, target), 0u);
            EXPECT_EQ(device->QueuedModeSwitch.load(), target ? 1u : 2u);
            release = true;
            EXPECT_TRUE(worker->WaitForBatch(INT64(device->ModeSwitchBatchId)));
            EXPECT_EQ(device->QueuedModeSwitch.load(), 0u);
        }
        MgpuDevice10* device = Build(0xB0023);
        MtWorkerThread* refusing = MtWorkerThread::Create(4, 4096, 8, nullptr, nullptr, 1000, 10);
        ASSERT_NE(refusing, nullptr);
        device->EpMtQueue = refusing;
        FillDeviceFuncs(device, &args_, *EntrySet10Of(kind));
        device->Adapter->PrimaryGpu = 1;
        device->Adapter->PassthroughReason = ReasonDefault;
        EXPECT_EQ(device->SwitchGpuMode(device, 1), 0u);
        // Made on this thread: done on return.
        EXPECT_EQ(device->Adapter->PrimaryGpu, 0u);
        EXPECT_EQ(device->Adapter->PassthroughReason, UINT(ReasonAppMigrated));
        EXPECT_EQ(device->QueuedModeSwitch.load(), 0u);
    }
}

// With a GPU monitor, the locked EpMt creations run only once the worker has run the last
// queued GPU-mode switch.
TEST_F(EntryFamiliesTest, LockedEpMtCreationsWaitForTheQueuedModeSwitch) {
    const MtCommandHandler slow = [](void*, MtCommand*) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    for (const UINT slot : {62u, 58u}) {
        SCOPED_TRACE(slot);
        MgpuDevice10* device = Build(0xB0023);
        device->GpuMonitor = reinterpret_cast<WorkerThread*>(&adapterTags[0]);
        MtWorkerThread* worker = MtWorkerThread::Create(4, 4096, 0, nullptr, nullptr, 1000, 10);
        ASSERT_NE(worker, nullptr);
        device->EpMtQueue = worker;
        SentinelTables rt;
        rt.HandTo(&args_);
        FillDeviceFuncsEpMtLocked(device, &args_);
        ASSERT_NE(worker->AllocCommand(slow, 16), nullptr);
        ASSERT_EQ(device->SwitchGpuMode(device, 1), 0u);  // queued behind the slow command
        const INT64 batch = INT64(device->ModeSwitchBatchId);
        if (slot == 62) {
            ZeroCall<PFND3DWDDM2_0DDI_CREATESHADERRESOURCEVIEW>::Run(rt.device[slot], device);
        } else {
            ZeroCall<PFND3D11DDI_CREATERESOURCE>::Run(rt.device[slot], device);
        }
        EXPECT_TRUE(worker->IsBatchDone(batch));
    }
}

// The EpMt sets' DestroyDevice lets the worker run everything recorded, the open batch too,
// before anything of the device goes: each command still finds the device's state block.
TEST_F(EntryFamiliesTest, TheEpMtDestroyDeviceDrainsTheWorkerFirst) {
    static std::atomic<UINT> ranWithStateBlock, ran;
    static MgpuDevice10* seen;
    const MtCommandHandler slow = [](void*, MtCommand*) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (seen->CurrentStateBlock) ranWithStateBlock.fetch_add(1);
        ran.fetch_add(1);
    };
    for (const EntrySetKind kind : {EntrySetKind::EpMt, EntrySetKind::EpMtLocked}) {
        SCOPED_TRACE(EntrySet10Of(kind)->Name);
        ran = ranWithStateBlock = 0;
        MgpuDevice10* device = seen = Build(0xB0023);
        ASSERT_EQ(CreateGpuDevices(device, &args_), S_OK);
        ASSERT_TRUE(CreateFirstStateBlock(device));
        MtWorkerThread* worker = MtWorkerThread::Create(4, 4096, 0, nullptr, nullptr, 1000, 10);
        ASSERT_NE(worker, nullptr);
        device->EpMtQueue = worker;
        SentinelTables rt;
        rt.HandTo(&args_);
        FillDeviceFuncs(device, &args_, *EntrySet10Of(kind));
        ASSERT_NE(worker->AllocCommand(slow, 16), nullptr);
        worker->FlushBatch();
        ASSERT_NE(worker->AllocCommand(slow, 16), nullptr);  // left in the open batch
        reinterpret_cast<PFND3D10DDI_DESTROYDEVICE>(rt.device[99])(D3D10DDI_HDEVICE{device});
        device_ = nullptr;  // the destructor ran; the memory stays the runtime's
        EXPECT_EQ(ran.load(), 2u);
        EXPECT_EQ(ranWithStateBlock.load(), 2u);
        EXPECT_EQ(vendorDestroys.exchange(0), 2u);
    }
}

}  // namespace
}  // namespace tdn
