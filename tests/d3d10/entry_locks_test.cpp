// Which entries of the locked sets take DeviceLock: each case calls one entry on a thread of its
// own while the test holds the lock, and sees whether it waits.
#include "entry_set_fixture.h"

#include "mt/mt_worker_thread.h"

#include <chrono>
#include <thread>

namespace tdn {
namespace {

// The tables hold untyped pointers, so nothing checks that T fits the slot. A row must name the
// type that its slot has under its interface: slot 58 is called as the 10.0 creation under 0xA0001
// and as the 11.0 one under 0xB0023.
template <typename T>
constexpr auto Z = &ZeroCall<T>::Run;

// A resource creation whose record has these bind flags and, when asked, a primary.
template <typename T, UINT Bind, bool Primary>
struct CreateCall;
// Matches a creation entry's function type to get its record type and trailing parameters, so one
// body serves both the 10.0 and the 11.0 form. The general template has no body, so an entry type
// of another shape does not compile.
template <typename Arg, typename... A, UINT Bind, bool Primary>
struct CreateCall<void(APIENTRY*)(D3D10DDI_HDEVICE, const Arg*, A...), Bind, Primary> {
    static INT64 Run(void* entry, MgpuDevice10* device) {
        // Everything but the bind flags and the primary stays zero, so a change in locking between
        // two such rows comes from these two alone.
        Arg args = {};
        // Lives on this stack frame, which is enough because the entry is called before Run
        // returns.
        DXGI_DDI_PRIMARY_DESC primary = {};
        args.BindFlags = Bind;
        if (Primary) args.pPrimaryDesc = &primary;
        // A{}... passes a zero value for each parameter after the record, whatever their number.
        reinterpret_cast<void(APIENTRY*)(D3D10DDI_HDEVICE, const Arg*, A...)>(entry)(D3D10DDI_HDEVICE{device}, &args,
                                                                                     A{}...);
        return 0;
    }
};
// Create10<0x80, false> passes a record with BindFlags 0x80 and a null pPrimaryDesc; Create10<0,
// true> passes no flags but a primary. Create11 does the same with the 11.0 record.
template <UINT Bind, bool Primary>
constexpr auto Create10 = &CreateCall<PFND3D10DDI_CREATERESOURCE, Bind, Primary>::Run;
template <UINT Bind, bool Primary>
constexpr auto Create11 = &CreateCall<PFND3D11DDI_CREATERESOURCE, Bind, Primary>::Run;

// Ignores the entry pointer, since the switch is a member of the device and not a table slot. It
// has the shape of the other calls so that a row can hold it.
INT64 SwitchToGpu0(void*, MgpuDevice10* device) { return device->SwitchGpuMode(device, 1); }

// One row: which entry to call, the device state to call it in, and whether the call must wait.
struct LockCase {
    EntrySetKind kind;
    UINT iface;
    // Tells which table the slot indexes. Retrieve and Switch each name a single function, so
    // their slot is 0 and selects nothing.
    enum Table { Device, Dxgi, Video, Extension, Retrieve, Switch } table;
    UINT slot;
    INT64 (*call)(void*, MgpuDevice10*);
    bool monitor;
    UINT lockedMode;  // settings word 176
    bool waits;
};

class EntryLocksTest : public EntrySetFixture {
protected:
    // Whether `call` on another thread waits while this thread holds DeviceLock.
    static bool WaitsForDeviceLock(MgpuDevice10* device, void* entry, INT64 (*call)(void*, MgpuDevice10*)) {
        // Shared by reference with the caller thread, so the join below has to come before this
        // function returns.
        std::atomic<bool> done{false};
        // Taken before the thread starts, or the entry could pass through the lock before it is
        // held. The call needs a thread of its own because a critical section lets its owner enter
        // again: on this thread no entry would ever wait.
        EnterCriticalSection(&device->DeviceLock);
        std::thread caller([&] {
            call(entry, device);
            done = true;
        });
        // A call that does not wait ends well within the longer bound; one that waits is seen
        // still running after the shorter.
        const auto start = std::chrono::steady_clock::now();
        // Keeps what was seen while the lock was still held. After the join done is true in either
        // case and would tell nothing.
        bool ended = false;
        // Leaves as soon as the call has ended, so only a row that waits costs the whole 50 ms.
        // Draw in the direct set ends early and gives false; Draw in the locked set is still
        // blocked at the bound and gives true.
        while (!(ended = done.load()) && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(50)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Must come before the join: a waiting entry can go on only once the lock is free, so
        // joining first would deadlock.
        LeaveCriticalSection(&device->DeviceLock);
        caller.join();
        return !ended;
    }
};

TEST_F(EntryLocksTest, LockedEntriesTakeTheDeviceLockByTheirRule) {
    using K = EntrySetKind;
    using L = LockCase;
    // Many rows differ from a neighbour in one input, which ties the change in waiting to it. Slot
    // 62 of the locked set waits only with a monitor; in the EpMt-with-lock set mode 2 is enough.
    // Slot 95 there waits in mode 1 but not in mode 2. Bind flag 0x100 makes that set's 11.0
    // creation wait, but not the locked set's 10.0 one.
    const LockCase cases[] = {
        {K::Direct, 0xB0023, L::Device, 7, Z<PFND3D10DDI_DRAW>, false, 0, false},
        {K::EpMt, 0xB0023, L::Device, 7, Z<PFND3D10DDI_DRAW>, false, 0, false},
        {K::Locked, 0xB0023, L::Device, 7, Z<PFND3D10DDI_DRAW>, false, 0, true},
        {K::Locked, 0xB0023, L::Device, 63, Z<PFND3D10DDI_DESTROYSHADERRESOURCEVIEW>, false, 0, true},
        {K::Locked, 0xB0023, L::Device, 98, Z<PFND3D10DDI_CHECKCOUNTER>, false, 0, false},
        {K::Locked, 0xB0023, L::Device, 95, Z<PFND3D10DDI_CHECKFORMATSUPPORT>, false, 0, false},
        {K::Locked, 0xB0023, L::Device, 165, Z<PFND3DWDDM2_0DDI_DEVICEFUNC165>, false, 0, false},
        {K::Locked, 0xB0023, L::Device, 100, Z<PFND3D10DDI_SETTEXTFILTERSIZE>, false, 0, true},
        {K::Locked, 0xB0023, L::Device, 62, Z<PFND3DWDDM2_0DDI_CREATESHADERRESOURCEVIEW>, false, 0, false},
        {K::Locked, 0xB0023, L::Device, 62, Z<PFND3DWDDM2_0DDI_CREATESHADERRESOURCEVIEW>, true, 0, true},
        {K::Locked, 0xB0023, L::Device, 119, Z<PFND3D11DDI_CREATEDEFERREDCONTEXT>, false, 0, false},
        {K::Locked, 0xB0023, L::Device, 148, Z<PFND3D11DDI_RECYCLECREATEDEFERREDCONTEXT>, false, 0, true},
        // The 10.0 creation also locks for a primary or the present bind bit itself; the 11.0
        // creation only with a monitor.
        {K::Locked, 0xA0001, L::Device, 58, Create10<0, false>, false, 0, false},
        {K::Locked, 0xA0001, L::Device, 58, Create10<0, true>, false, 0, true},
        {K::Locked, 0xA0001, L::Device, 58, Create10<0x80, false>, false, 0, true},
        {K::Locked, 0xA0001, L::Device, 58, Create10<0x100, false>, false, 0, false},
        {K::Locked, 0xB0023, L::Device, 58, Create11<0x80, true>, false, 0, false},
        {K::Locked, 0xB0023, L::Device, 58, Create11<0, false>, true, 0, true},
        {K::Locked, 0xB0023, L::Dxgi, 16, &DxgiZeroCall<PFNDDXGIDDI_PRESENT1>::Run, false, 0, true},
        // The served gamma-caps and display-mode entries: under the lock in the locked set only.
        {K::Locked, 0xB0023, L::Dxgi, 1, &DxgiZeroCall<PFNDDXGIDDI_GET_GAMMA_CONTROL_CAPS>::Run, false, 0, true},
        {K::Direct, 0xB0023, L::Dxgi, 1, &DxgiZeroCall<PFNDDXGIDDI_GET_GAMMA_CONTROL_CAPS>::Run, false, 0, false},
        {K::Locked, 0xB0023, L::Dxgi, 2, &DxgiZeroCall<PFNDDXGIDDI_SETDISPLAYMODE>::Run, false, 0, true},
        {K::Direct, 0xB0023, L::Dxgi, 2, &DxgiZeroCall<PFNDDXGIDDI_SETDISPLAYMODE>::Run, false, 0, false},
        {K::Locked, 0xB0023, L::Extension, 1, Z<PFNTDN_EXTENSIONENTRY>, false, 0, true},
        {K::Locked, 0xB0023, L::Extension, 48, Z<PFNTDN_EXTENSIONENTRY>, false, 0, false},
        {K::Locked, 0xB0023, L::Video, 2, Z<PFND3D11_1DDI_CHECKVIDEODECODERFORMAT>, false, 0, false},
        {K::Locked, 0xB0023, L::Video, 8, Z<PFND3D11_1DDI_CREATEVIDEODECODER>, false, 0, false},
        {K::Locked, 0xB0023, L::Video, 8, Z<PFND3D11_1DDI_CREATEVIDEODECODER>, true, 0, true},
        {K::Locked, 0xB0023, L::Video, 50, Z<PFND3D11_1DDI_DESTROYVIDEODECODEROUTPUTVIEW>, false, 0, true},
        {K::Locked, 0xB0023, L::Retrieve, 0, Z<PFND3D10DDI_RETRIEVESUBOBJECT>, false, 0, true},
        {K::Locked, 0xB0023, L::Switch, 0, SwitchToGpu0, false, 0, true},
        {K::EpMtLocked, 0xB0023, L::Device, 7, Z<PFND3D10DDI_DRAW>, false, 0, true},
        {K::EpMtLocked, 0xB0023, L::Device, 62, Z<PFND3DWDDM2_0DDI_CREATESHADERRESOURCEVIEW>, false, 0, false},
        {K::EpMtLocked, 0xB0023, L::Device, 62, Z<PFND3DWDDM2_0DDI_CREATESHADERRESOURCEVIEW>, false, 2, true},
        {K::EpMtLocked, 0xB0023, L::Device, 62, Z<PFND3DWDDM2_0DDI_CREATESHADERRESOURCEVIEW>, true, 0, true},
        {K::EpMtLocked, 0xB0023, L::Device, 95, Z<PFND3D10DDI_CHECKFORMATSUPPORT>, false, 2, false},
        {K::EpMtLocked, 0xB0023, L::Device, 95, Z<PFND3D10DDI_CHECKFORMATSUPPORT>, false, 1, true},
        {K::EpMtLocked, 0xB0023, L::Device, 165, Z<PFND3DWDDM2_0DDI_DEVICEFUNC165>, false, 0, false},
        {K::EpMtLocked, 0xB0023, L::Device, 58, Create11<0, false>, false, 0, false},
        {K::EpMtLocked, 0xB0023, L::Device, 58, Create11<0x100, false>, false, 0, true},
        {K::EpMtLocked, 0xB0023, L::Device, 58, Create11<0, true>, false, 0, true},
        {K::EpMtLocked, 0xB0023, L::Device, 105, Z<PFND3D11DDI_COMMANDLISTEXECUTE>, false, 0, true},
        {K::EpMtLocked, 0xB0023, L::Device, 151, Z<PFND3D11_1DDI_ASSIGNDEBUGBINARY>, false, 0, true},
        {K::EpMtLocked, 0xB0023, L::Extension, 59, Z<PFNTDN_EXTENSIONENTRY>, false, 0, true},
        {K::EpMtLocked, 0xB0023, L::Video, 17, Z<PFND3D11_1DDI_CHECKVIDEOPROCESSORFORMAT>, false, 0, false},
        {K::EpMtLocked, 0xB0023, L::Switch, 0, SwitchToGpu0, false, 0, true},
    };
    for (const LockCase& c : cases) {
        const EntrySet10& set = *EntrySet10Of(c.kind);
        SCOPED_TRACE(testing::Message() << set.Name << " " << std::hex << c.iface << " table " << c.table << " "
                                        << std::dec << c.slot << " monitor " << c.monitor << " mode " << c.lockedMode);
        // Written for every row, zero included, so that a mode from an earlier row does not carry
        // over, and before the device is built and its tables are filled.
        SetWord(MgpuSettings::EpMtLockedMode, c.lockedMode);
        MgpuDevice10* device = Build(c.iface);
        // The address of a tag, not of a real WorkerThread: it only makes the pointer non-null and
        // must not be used as an object.
        if (c.monitor) device->GpuMonitor = reinterpret_cast<WorkerThread*>(&adapterTags[0]);
        MtWorkerThread* worker = nullptr;
        // Of the two sets that queue work, only the one with the lock gets a worker here; the
        // single EpMt row, Draw, runs without one.
        if (c.kind == K::EpMtLocked) {
            worker = MtWorkerThread::Create(4, 4096, 0, nullptr, nullptr, 1000, 10);
            ASSERT_NE(worker, nullptr);
            device->EpMtQueue = worker;
        }
        SentinelTables rt;
        // Has to precede the fill, which writes through the tables that args_ points to.
        rt.HandTo(&args_);
        FillDeviceFuncs(device, &args_, set);
        FillVideoFuncs(device, reinterpret_cast<D3D11_1DDI_VIDEODEVICEFUNCS*>(rt.video), set);
        // A Switch row also falls to the last arm, but its call ignores the pointer. That is why
        // the check below leaves such rows out.
        void* entry = c.table == L::Device      ? rt.device[c.slot]
                      : c.table == L::Dxgi      ? rt.dxgi[c.slot]
                      : c.table == L::Video     ? rt.video[c.slot]
                      : c.table == L::Extension ? device->DeviceExtensionTable[c.slot]
                                                : reinterpret_cast<void*>(rt.retrieve);
        if (c.table != L::Switch) {
            ASSERT_FALSE(SentinelTables::Unset(entry));
        }
        EXPECT_EQ(WaitsForDeviceLock(device, entry, c.call), c.waits);
        // A queued switch moves the application on the worker: done before the device goes.
        if (worker && c.table == L::Switch) {
            // The switch stored the batch it was queued in, so waiting for that batch is enough.
            // In the locked set there is no worker, and the switch is over when the call returns.
            EXPECT_TRUE(worker->WaitForBatch(INT64(device->ModeSwitchBatchId)));
        }
        // The calling thread has ended by now, but a critical section it had not left would still
        // count as held, and this attempt from another thread would fail.
        EXPECT_TRUE(TryEnterCriticalSection(&device->DeviceLock));  // and left it free
        LeaveCriticalSection(&device->DeviceLock);
    }
    SetWord(MgpuSettings::EpMtLockedMode, 0);
}

}  // namespace
}  // namespace tdn
