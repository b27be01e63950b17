// The module's cross-GPU service table over per-GPU driver tables that a stand-in driver
// hands out through its QdxInitQopServices export: what reaches which GPU's driver, with which
// fields, and the table's own results.
#include "adapter/qop_service_table.h"

#include "../common/bytes.h"
#include "base/heap.h"
#include "adapter/probe.h"
#include "adapter/vendor_drivers.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------
// A stand-in driver: every slot records its call; a few hand out objects and handles.
// ---------------------------------------------------------------------------------------
struct DriverCall {
    // Recovered from the device handle, since the driver signature has no GPU argument of its own.
    UINT gpu;
    UINT slot;
    std::vector<BYTE> record;  // the first 192 bytes as the driver received them
};

// Calls of all GPUs in the order they arrive, so order across GPUs can be checked too. Tests clear
// it midway to look at one step alone.
std::vector<DriverCall> g_calls;
// A missing entry or a 0 means success. A test plants a failure for one slot of one GPU and clears
// the map to let a retry through.
std::map<std::pair<UINT, UINT>, UINT> g_results;  // (gpu, slot) -> result
unsigned g_initCalls = 0;

// Undoes DeviceOf: 0x1002 gives GPU 2. The handles are bare numbers, so nothing may dereference
// them.
UINT GpuOf(void* device) { return UINT(reinterpret_cast<uintptr_t>(device) - 0x1000); }
void* DeviceOf(UINT g) { return reinterpret_cast<void*>(uintptr_t(0x1000 + g)); }

using tdntest::At;
using tdntest::Set;

// The slot number is a template argument because the driver signature carries just a device and a
// record; each instantiation logs its own number.
template <UINT Slot>
UINT APIENTRY FakeSlot(void* device, void* record) {
    UINT g = GpuOf(device);
    auto* bytes = static_cast<BYTE*>(record);
    // Copied before any answer is written, so the log shows what the driver received, not what it
    // replied. The record must have at least 192 readable bytes.
    g_calls.push_back(DriverCall{g, Slot, std::vector<BYTE>(bytes, bytes + 192)});
    auto it = g_results.find({g, Slot});
    // A planted failure is logged first and then returns without touching the record, as if the
    // driver had made nothing.
    if (it != g_results.end() && it->second != 0) return it->second;
    // The answers carry the GPU number, so a mix-up between GPUs shows in the value: slot 2 on GPU
    // 1 gives object 0x201, slot 22 on GPU 0 gives 0x2200, slot 6 on GPU 1 gives handle 0x601.
    if (Slot == 2) Set<void*>(record, 8, reinterpret_cast<void*>(uintptr_t(0x200 + g)));
    if (Slot == 22) Set<void*>(record, 16, reinterpret_cast<void*>(uintptr_t(0x2200 + g)));
    if (Slot == 6) Set<UINT64>(record, 80, 0x600 + g);
    if (Slot == 8) Set<UINT64>(record, 24, 0x800 + g);
    return 0;
}

template <size_t... I>
std::array<tdn::PFN_QOP_SERVICE, 64> MakeSlots(std::index_sequence<I...>) {
    // The pack expands in index order, so entry n is FakeSlot<n>, and the logged slot number
    // equals the position in the driver's table.
    return {&FakeSlot<UINT(I)>...};
}

// Fills the table whose address the record holds at 72. The handle must be null and the version at
// 0 must match, or it returns 2 and fills nothing; a refused call still counts in g_initCalls.
UINT APIENTRY FakeInit(void* handle, void* record) {
    ++g_initCalls;
    if (handle || At<UINT>(record, 0) != tdn::kQopInterfaceVersion) return 2;
    auto* table = At<tdn::QopGpuServiceTable*>(record, 72);
    static const auto slots = MakeSlots(std::make_index_sequence<64>{});
    // The pointers are copied into the caller's table, so each GPU has its own copy. A test can
    // replace one slot of one GPU without changing the others.
    std::memcpy(table->Slots, slots.data(), sizeof table->Slots);
    return 0;
}

// The runtime's synchronisation callbacks.
std::vector<D3DKMT_HANDLE> g_destroyed;
// Both creation callbacks append here; SetUp empties it.
std::vector<D3DDDI_SYNCHRONIZATIONOBJECT_TYPE> g_createdTypes;
// Hands out 0x77 where CreateSync2 hands out 0x99, so the handle in a sync record tells which
// callback made the object.
HRESULT APIENTRY CreateSync(HANDLE, D3DDDICB_CREATESYNCHRONIZATIONOBJECT* args) {
    g_createdTypes.push_back(args->Info.Type);
    args->hSyncObject = 0x77;
    return S_OK;
}
// Logs the handle, so a test can tell that a kernel object was closed once, or not at all.
HRESULT APIENTRY DestroySync(HANDLE, const D3DDDICB_DESTROYSYNCHRONIZATIONOBJECT* args) {
    g_destroyed.push_back(args->hSyncObject);
    return S_OK;
}
// Its address is what the tests compare; the value in it is not read.
UINT64 g_fenceCell = 0;
// The starting value the last fence was created with. SetUp does not reset it, so a test that
// reads it sets it to 0 first.
UINT64 g_initialFence = 0;
// The per-type parts of Info share storage, so the type is checked before a fence field is read or
// written.
HRESULT APIENTRY CreateSync2(HANDLE, D3DDDICB_CREATESYNCHRONIZATIONOBJECT2* args) {
    g_createdTypes.push_back(args->Info.Type);
    args->hSyncObject = 0x99;
    if (args->Info.Type == D3DDDI_FENCE) g_initialFence = args->Info.Fence.FenceValue;
    if (args->Info.Type == D3DDDI_MONITORED_FENCE) {
        g_initialFence = args->Info.MonitoredFence.InitialFenceValue;
        args->Info.MonitoredFence.FenceValueCPUVirtualAddress = &g_fenceCell;
    }
    return S_OK;
}

// Each test starts with a filled service table, four GPUs whose driver is the host module, and a
// count of live heap blocks. Init builds the service set, Call drives its slots, and TearDown
// destroys the set and compares the count, so a record that a test or the module fails to release
// fails that test.
class QopServiceTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        tdnwin32::ResetMachine();
        // The GPUs below use the host module as their driver module, so a lookup of this export
        // there finds FakeInit.
        tdnwin32::SetHostExport("QdxInitQopServices", reinterpret_cast<void*>(&FakeInit));
        g_calls.clear();
        g_results.clear();
        g_destroyed.clear();
        g_createdTypes.clear();
        g_initCalls = 0;
        tdn::FillQopServiceTable(&table);
        for (UINT g = 0; g < 4; ++g) {
            drivers.Gpus[g].Module = GetModuleHandleW(nullptr);
            // A family that counts as the maker's own; a test sets it to 0 to turn that GPU into
            // another maker's.
            drivers.Gpus[g].ChipFamily = 141;
            devices[g] = DeviceOf(g);
        }
        callbacks.pfnCreateSynchronizationObjectCb = &CreateSync;
        callbacks.pfnDestroySynchronizationObjectCb = &DestroySync;
        // Counted last in SetUp, so whatever the setup allocated is part of the baseline.
        heapBlocks_ = tdnwin32::HeapBlocksLive(tdn::PrivateHeap);
    }
    void TearDown() override {
        // The set has to go before the blocks are counted, since its own memory would show as a
        // leak. After a refused Init there is no handle and nothing to destroy.
        if (handle) Call(tdn::kQopDestroy, nullptr);
        EXPECT_EQ(tdnwin32::HeapBlocksLive(tdn::PrivateHeap), heapBlocks_);
    }

    // The slot must be filled: the table holds null pointers for some numbers, and this calls
    // through the pointer unchecked.
    UINT Call(UINT slot, void* record) { return table.Slots[slot](handle, record); }

    // Lays out the init record by byte offset: GPU count at 64, device array at 72, mask of
    // excluded GPUs at 88, driver set at 128, callbacks at 144. Bit g of the mask leaves GPU g
    // out, so 0x6 excludes GPUs 1 and 2.
    UINT Init(UINT count, UINT excluded = 0, bool withCallbacks = true) {
        alignas(8) BYTE rec[288] = {};
        Set<UINT>(rec, 64, count);
        Set<void**>(rec, 72, devices);
        Set<UINT>(rec, 88, excluded);
        Set<tdn::VendorDriverSet*>(rec, 128, &drivers);
        Set<const D3DDDI_DEVICECALLBACKS*>(rec, 144, withCallbacks ? &callbacks : nullptr);
        UINT r = table.Slots[tdn::kQopInit](nullptr, rec);
        // Read back whatever the result. The record starts zeroed, so a refusal that writes no
        // handle leaves null here, and TearDown relies on that.
        handle = At<void*>(rec, 80);
        return r;
    }
    // The opaque handle is the set itself, which lets tests look at or replace its tables and
    // callbacks. It needs an Init that succeeded.
    tdn::QopServiceSet* SetOf() { return static_cast<tdn::QopServiceSet*>(handle); }

    // Returns copies in call order, so the result stays valid after g_calls is cleared.
    std::vector<DriverCall> CallsOf(UINT slot) {
        std::vector<DriverCall> out;
        for (const DriverCall& c : g_calls) {
            if (c.slot == slot) out.push_back(c);
        }
        return out;
    }

    tdn::QopServiceTable table{};
    // The drivers, devices and callbacks are members, not locals of Init, so the pointers put in
    // the init record stay valid until the test ends.
    tdn::VendorDriverSet10 drivers;
    void* devices[4] = {};
    D3DDDI_DEVICECALLBACKS callbacks{};
    void* handle = nullptr;
    SIZE_T heapBlocks_ = 0;
};

// Two ways of having nothing: some slots hold a function that returns 3 even for a null handle and
// record, others hold no function at all, so a caller must check the pointer first.
TEST_F(QopServiceTableTest, TheTableOffersNothingWhereTheModuleHasNothing) {
    for (UINT slot : {14u, 22u, 38u, 44u, 62u, 63u}) EXPECT_EQ(table.Slots[slot](nullptr, nullptr), 3u) << slot;
    for (UINT slot : {2u, 3u, 27u, 46u, 61u}) EXPECT_EQ(table.Slots[slot], nullptr) << slot;
}

TEST_F(QopServiceTableTest, InitLoadsTheTablesOfTheMakersGpusThatAreNotExcluded) {
    drivers.Gpus[2].ChipFamily = 0;  // another maker's GPU
    // Of GPUs 0 to 2, GPU 1 is masked out and GPU 2 has family 0, so just GPU 0's driver is asked
    // for its table.
    ASSERT_EQ(Init(3, /*excluded*/ 1u << 1), 0u);
    EXPECT_EQ(g_initCalls, 1u);
    EXPECT_NE(SetOf()->GpuTables[0].Slots[2], nullptr);
    EXPECT_EQ(SetOf()->GpuTables[1].Slots[2], nullptr);
    EXPECT_EQ(SetOf()->GpuTables[2].Slots[2], nullptr);
    // Exclusion keeps the driver table empty, but the device handle is still stored.
    EXPECT_EQ(SetOf()->GpuDevices[1], devices[1]);

    // An excluded GPU joins with its device handle; leaving zeroes its table again.
    alignas(8) BYTE load[16] = {};
    Set<UINT>(load, 0, 1u << 1);
    Set<void**>(load, 8, devices);
    EXPECT_EQ(Call(tdn::kQopLoadDevice, load), 0u);
    EXPECT_NE(SetOf()->GpuTables[1].Slots[2], nullptr);
    alignas(8) BYTE unload[16] = {};
    Set<UINT>(unload, 0, 1u << 1);
    EXPECT_EQ(Call(tdn::kQopUnloadDevice, unload), 0u);
    EXPECT_EQ(SetOf()->GpuTables[1].Slots[2], nullptr);
    EXPECT_EQ(SetOf()->GpuDevices[1], nullptr);
    // A mask naming a GPU beyond the group is refused.
    Set<UINT>(load, 0, 1u << 3);
    EXPECT_EQ(Call(tdn::kQopLoadDevice, load), 2u);
}

// Both refusals must leave the handle null and free whatever they allocated, which TearDown's
// block count checks. A count above four gives 2; a driver without the export gives 3.
TEST_F(QopServiceTableTest, InitRefusals) {
    EXPECT_EQ(Init(5), 2u);
    EXPECT_EQ(handle, nullptr);
    tdnwin32::SetHostExport("QdxInitQopServices", nullptr);
    EXPECT_EQ(Init(2), 3u);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(QopServiceTableTest, MapGpuSyncMapsOnEveryGpuOfTheMaskUntilTheFirstFailure) {
    ASSERT_EQ(Init(3, /*excluded*/ 0x6), 0u);
    alignas(8) BYTE create[96] = {};
    Set<UINT>(create, 16, tdn::kQopSyncMutex);
    Set<UINT>(create, 20, 0x6);
    ASSERT_EQ(Call(tdn::kQopCreateSync, create), 0u);
    auto* sync = At<tdn::CrossGpuSyncRecord*>(create, 8);
    ASSERT_NE(sync, nullptr);
    // 0x77 comes from the older callback, the one of the two that the fixture supplies.
    EXPECT_EQ(sync->KernelHandle, 0x77u);
    EXPECT_EQ(g_createdTypes, std::vector<D3DDDI_SYNCHRONIZATIONOBJECT_TYPE>{D3DDDI_SYNCHRONIZATION_MUTEX});
    ASSERT_EQ(CallsOf(2).size(), 1u);  // GPU 0 only: 1 and 2 are excluded
    EXPECT_EQ(At<UINT>(CallsOf(2)[0].record.data(), 0), 0x77u);
    EXPECT_EQ(At<UINT>(CallsOf(2)[0].record.data(), 20), tdn::kQopSyncMutex);

    alignas(8) BYTE load[16] = {};
    Set<UINT>(load, 0, 0x6);
    Set<void**>(load, 8, devices);
    ASSERT_EQ(Call(tdn::kQopLoadDevice, load), 0u);
    alignas(8) BYTE map[16] = {};
    Set<tdn::CrossGpuSyncRecord*>(map, 0, sync);
    Set<UINT>(map, 8, 0x6);
    // 9 is not one of the table's own refusals seen here (2 and 3), so getting it back shows that
    // the driver's result is passed on unchanged.
    g_results[{1, 2}] = 9;
    EXPECT_EQ(Call(tdn::kQopMapGpuSync, map), 9u);
    EXPECT_EQ(sync->GpuObjects[1], nullptr);
    EXPECT_EQ(sync->GpuObjects[2], nullptr);
    EXPECT_EQ(CallsOf(2).back().gpu, 1u);  // GPU 2 was not asked
    g_results.clear();
    // The retry works because the failed call left both entries null; a GPU that already held an
    // object would make the whole call return 2.
    EXPECT_EQ(Call(tdn::kQopMapGpuSync, map), 0u);
    EXPECT_EQ(sync->GpuObjects[1], reinterpret_cast<void*>(0x201));
    EXPECT_EQ(sync->GpuObjects[2], reinterpret_cast<void*>(0x202));

    // Destroying closes every GPU's object and then the kernel object.
    alignas(8) BYTE destroy[8] = {};
    Set<tdn::CrossGpuSyncRecord*>(destroy, 0, sync);
    g_calls.clear();
    Call(tdn::kQopDestroySync, destroy);
    // One object from the creation on GPU 0 and two from the mapping on GPUs 1 and 2.
    EXPECT_EQ(CallsOf(5).size(), 3u);
    EXPECT_EQ(g_destroyed, std::vector<D3DKMT_HANDLE>{0x77});
}

// Which driver slot makes the object depends on the record's kind, not on whether its value or
// kernel handle is zero. Each case then checks that a second mapping is refused, and that
// unmapping makes room for a new one.
TEST_F(QopServiceTableTest, MapGpuSyncTakesTheRoadOfTheRecordsKindAndNeverOverwritesAnObject) {
    ASSERT_EQ(Init(2, /*excluded*/ 0x2), 0u);
    alignas(8) BYTE load[16] = {};
    Set<UINT>(load, 0, 0x2);
    Set<void**>(load, 8, devices);
    ASSERT_EQ(Call(tdn::kQopLoadDevice, load), 0u);
    struct Case {
        UINT kind;
        UINT64 value;
        UINT driverSlot;  // the slot GPU 1's driver must be asked
    };
    const Case cases[] = {
        {tdn::kQopSyncValue, 0, 22},           // made from value 0: still from the value
        {tdn::kQopSyncValue, 0x55, 22},
        {tdn::kQopSyncMutex, 0, 2},
        {tdn::kQopSyncSemaphore, 0x55, 2},     // a value on another kind does not make it kind 4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " / " << c.value);
        // Built by hand to get free combinations of kind and value. It comes from the module's
        // allocator because the destroy slot releases it at the end of the case. Fields not set
        // here, such as GpuObjects, are expected to start as zero.
        auto* sync = static_cast<tdn::CrossGpuSyncRecord*>(tdn::AllocAligned(sizeof(tdn::CrossGpuSyncRecord)));
        ASSERT_NE(sync, nullptr);
        sync->Kind = c.kind;
        sync->Value = c.value;
        // A value-made object has no kernel object behind it, so its handle stays 0.
        sync->KernelHandle = c.kind == tdn::kQopSyncValue ? 0 : 0x77;
        alignas(8) BYTE map[16] = {};
        Set<tdn::CrossGpuSyncRecord*>(map, 0, sync);
        Set<UINT>(map, 8, 0x2);
        g_calls.clear();
        EXPECT_EQ(Call(tdn::kQopMapGpuSync, map), 0u);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].gpu, 1u);
        EXPECT_EQ(g_calls[0].slot, c.driverSlot);
        if (c.driverSlot == 22) {
            EXPECT_EQ(At<UINT64>(g_calls[0].record.data(), 8), c.value);
        }
        void* object = sync->GpuObjects[1];
        EXPECT_NE(object, nullptr);

        // Mapped again, alone or with a GPU that holds nothing yet: refused, no driver asked,
        // the object kept.
        for (UINT mask : {0x2u, 0x3u}) {
            Set<UINT>(map, 8, mask);
            g_calls.clear();
            EXPECT_EQ(Call(tdn::kQopMapGpuSync, map), 2u) << mask;
            EXPECT_TRUE(g_calls.empty()) << mask;
            EXPECT_EQ(sync->GpuObjects[1], object);
            EXPECT_EQ(sync->GpuObjects[0], nullptr);
        }
        // Unmapped, it maps again.
        Set<UINT>(map, 8, 0x2);
        EXPECT_EQ(Call(tdn::kQopUnmapGpuSync, map), 0u);
        EXPECT_EQ(sync->GpuObjects[1], nullptr);
        EXPECT_EQ(Call(tdn::kQopMapGpuSync, map), 0u);
        alignas(8) BYTE destroy[8] = {};
        Set<tdn::CrossGpuSyncRecord*>(destroy, 0, sync);
        // The unmapping above also went to the driver, so the log is emptied to count just the
        // release done by the destroy slot.
        g_calls.clear();
        Call(tdn::kQopDestroySync, destroy);
        EXPECT_EQ(CallsOf(5).size(), 1u);  // the one object GPU 1 holds is released once
    }
}

// Fences and CPU notifications need the newer creation callback and give 3 without it. A semaphore
// works with either, and an unknown kind such as 7 gives 2 even when the callback is there.
TEST_F(QopServiceTableTest, SyncKindsNeedTheirCallback) {
    ASSERT_EQ(Init(2), 0u);
    struct Case {
        UINT kind;
        bool sync2;
        UINT result;
        D3DKMT_HANDLE handle;
    };
    const Case cases[] = {
        {tdn::kQopSyncFence, false, 3, 0},  {tdn::kQopSyncCpuNotification, false, 3, 0},
        {tdn::kQopSyncFence, true, 0, 0x99}, {tdn::kQopSyncSemaphore, false, 0, 0x77},
        {tdn::kQopSyncSemaphore, true, 0, 0x99}, {7, true, 2, 0},
    };
    for (const Case& c : cases) {
        // Set directly in the service set, since the fixture's callbacks do not provide it. The
        // last case leaves it in place for the rest of the test.
        SetOf()->CreateSync2Cb = c.sync2 ? &CreateSync2 : nullptr;
        alignas(8) BYTE create[96] = {};
        Set<UINT>(create, 16, c.kind);
        EXPECT_EQ(Call(tdn::kQopCreateSync, create), c.result) << c.kind << " " << c.sync2;
        auto* sync = At<tdn::CrossGpuSyncRecord*>(create, 8);
        // The output pointer at 8 must be null exactly when the call fails, so a caller can go by
        // either.
        EXPECT_EQ(sync != nullptr, c.result == 0) << c.kind;
        if (!sync) continue;
        EXPECT_EQ(sync->KernelHandle, c.handle);
        EXPECT_EQ(sync->MadeBySync2, c.sync2 ? 1u : 0u);
        alignas(8) BYTE destroy[8] = {};
        Set<tdn::CrossGpuSyncRecord*>(destroy, 0, sync);
        Call(tdn::kQopDestroySync, destroy);
    }
    // A value-made object: each maker's GPU makes its own from the value.
    drivers.Gpus[1].ChipFamily = 0;
    alignas(8) BYTE create[96] = {};
    Set<UINT>(create, 16, tdn::kQopSyncValue);
    // The value sits at 80 in the layer's record and reaches the driver at 8 of its own.
    Set<UINT64>(create, 80, 0xABCD);
    g_calls.clear();
    ASSERT_EQ(Call(tdn::kQopCreateSync, create), 0u);
    auto* sync = At<tdn::CrossGpuSyncRecord*>(create, 8);
    ASSERT_EQ(CallsOf(22).size(), 1u);
    EXPECT_EQ(At<UINT64>(CallsOf(22)[0].record.data(), 8), 0xABCDu);
    EXPECT_EQ(sync->GpuObjects[0], reinterpret_cast<void*>(0x2200));
    EXPECT_EQ(sync->GpuObjects[1], nullptr);
    alignas(8) BYTE destroy[8] = {};
    Set<tdn::CrossGpuSyncRecord*>(destroy, 0, sync);
    Call(tdn::kQopDestroySync, destroy);
}

TEST_F(QopServiceTableTest, FencesStartAtTheGivenValueAndTheMonitoredOneShowsItsCpuValue) {
    ASSERT_EQ(Init(2), 0u);
    SetOf()->CreateSync2Cb = &CreateSync2;
    for (UINT kind : {tdn::kQopSyncFence, tdn::kQopSyncMonitoredFence}) {
        SCOPED_TRACE(kind);
        g_initialFence = 0;
        // Sized by the module's constant, because the slot also writes an output pointer at 88.
        alignas(8) BYTE create[tdn::kQopCreateSyncRecordBytes] = {};
        Set<UINT>(create, 16, kind);
        Set<UINT64>(create, 24, 41);
        ASSERT_EQ(Call(tdn::kQopCreateSync, create), 0u);
        EXPECT_EQ(g_initialFence, 41u);
        auto* sync = At<tdn::CrossGpuSyncRecord*>(create, 8);
        ASSERT_NE(sync, nullptr);
        // Just the monitored kind has a value the CPU can read through an address; a plain fence
        // must report null in both the record and the sync object.
        UINT64* expected = kind == tdn::kQopSyncMonitoredFence ? &g_fenceCell : nullptr;
        EXPECT_EQ(At<UINT64*>(create, 88), expected);
        // The cast drops the field's qualifier so the two pointer types can be compared.
        EXPECT_EQ(const_cast<UINT64*>(sync->FenceValue), expected);
        alignas(8) BYTE destroy[8] = {};
        Set<tdn::CrossGpuSyncRecord*>(destroy, 0, sync);
        Call(tdn::kQopDestroySync, destroy);
    }
}

// Three kinds of handle record are made: created on GPU 1, wrapped around a given handle on GPU 0,
// and mapped on GPU 0 from the created one. Each is first passed to the wrong release slot, which
// must do nothing, and then to the right one.
TEST_F(QopServiceTableTest, HandleRecordsAreReleasedOnlyByTheirOwnSlot) {
    ASSERT_EQ(Init(2), 0u);
    alignas(8) BYTE create[96] = {};
    Set<UINT>(create, 0, 1);
    // The GPU index takes the first four bytes, so the description starts at 4 and reaches the
    // driver at 0 of its record.
    Set<UINT64>(create, 4, 4096);  // the description's first bytes
    ASSERT_EQ(Call(tdn::kQopCreateSharedGpuResource, create), 0u);
    auto* made = At<tdn::QopHandleRecord*>(create, 88);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(At<UINT64>(CallsOf(6)[0].record.data(), 0), 4096u);
    EXPECT_EQ(made->Handle, 0x601u);
    EXPECT_EQ(made->Type, tdn::kQopHandleCreated);

    alignas(8) BYTE wrap[24] = {};
    Set<UINT>(wrap, 0, 0);
    Set<UINT64>(wrap, 8, 0xBEEF);
    ASSERT_EQ(Call(tdn::kQopMapGpuResource, wrap), 0u);
    auto* wrapped = At<tdn::QopHandleRecord*>(wrap, 16);

    alignas(8) BYTE map[16] = {};
    Set<UINT>(map, 0, 0);
    // The field at 8 is both input and output: the slot reads the source record there and replaces
    // it with the new one, so the source needs its own variable.
    Set<tdn::QopHandleRecord*>(map, 8, made);
    ASSERT_EQ(Call(tdn::kQopMapDdiResource, map), 0u);
    auto* mapped = At<tdn::QopHandleRecord*>(map, 8);
    EXPECT_EQ(mapped->Gpu, 0u);
    // Gpu is where the handle is valid, OwnerGpu where the memory lives: mapped on GPU 0, held by
    // GPU 1.
    EXPECT_EQ(mapped->OwnerGpu, 1u);
    EXPECT_EQ(mapped->Type, tdn::kQopHandleMapped);
    // The driver reads the source handle and writes its answer in the same field. The log was
    // taken before the answer, so it shows 0x601 and not 0x800.
    EXPECT_EQ(At<UINT64>(CallsOf(8)[0].record.data(), 24), 0x601u);

    g_calls.clear();
    alignas(8) BYTE rec[8] = {};
    Set<tdn::QopHandleRecord*>(rec, 0, made);
    Call(tdn::kQopUnmapResource, rec);  // a created record is not unmapped
    Set<tdn::QopHandleRecord*>(rec, 0, wrapped);
    Call(tdn::kQopDestroyResource, rec);  // nor a wrapped or mapped one destroyed
    Set<tdn::QopHandleRecord*>(rec, 0, mapped);
    Call(tdn::kQopDestroyResource, rec);
    // The wrong slots must also leave the records alive, since all three are used again below.
    EXPECT_TRUE(g_calls.empty());

    Call(tdn::kQopUnmapResource, rec);  // mapped: driver slot 10, then freed
    Set<tdn::QopHandleRecord*>(rec, 0, wrapped);
    Call(tdn::kQopUnmapResource, rec);  // wrapped: freed without the driver
    Set<tdn::QopHandleRecord*>(rec, 0, made);
    Call(tdn::kQopDestroyResource, rec);  // created: driver slot 9 of its GPU, then freed
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].slot, 10u);
    // The handle that driver slot 8 gave for GPU 0, not the source's 0x601.
    EXPECT_EQ(At<UINT64>(g_calls[0].record.data(), 0), 0x800u);
    EXPECT_EQ(g_calls[1].slot, 9u);
    EXPECT_EQ(g_calls[1].gpu, 1u);
}

// Checks how the layer's record becomes the driver's: records are replaced by their handles, and
// later fields move. The two GPU numbers of the destination differ so that using the wrong one
// shows.
TEST_F(QopServiceTableTest, TransferReachesTheSourceGpuWithTheDriversRecord) {
    ASSERT_EQ(Init(2), 0u);
    tdn::QopHandleRecord src = {1, 1, 0x5150, tdn::kQopHandleCreated};
    // Valid on GPU 1, the source's GPU, but held by GPU 0.
    tdn::QopHandleRecord dst = {1, 0, 0xD570, tdn::kQopHandleMapped};
    D3D10_DDI_BOX box = {1, 2, 0, 3, 4, 1};
    // The entries differ so that the check at 128 shows which one was taken: the second.
    UINT64 staging[2] = {0, 0x5A5A};
    alignas(8) BYTE rec[256] = {};
    Set<tdn::QopHandleRecord*>(rec, 0, &src);
    Set<UINT>(rec, 8, 3);
    Set<const void*>(rec, 16, &box);
    Set<tdn::QopHandleRecord*>(rec, 24, &dst);
    Set<UINT>(rec, 32, 5);
    // Has bits above the low four, so the check below proves they are cut off: 0xF1 becomes 0x1.
    Set<UINT>(rec, 56, 0xF1);
    Set<UINT>(rec, 60, 0x60);
    Set<UINT>(rec, 64, 0x64);
    Set<const void*>(rec, 120, staging);
    ASSERT_EQ(Call(tdn::kQopTransferResource, rec), 0u);
    // Kept in a local because c below refers to an element of it; CallsOf returns a temporary.
    std::vector<DriverCall> transfers = CallsOf(11);
    ASSERT_EQ(transfers.size(), 1u);
    const DriverCall& c = transfers[0];
    const BYTE* d = c.record.data();
    EXPECT_EQ(c.gpu, 1u);
    EXPECT_EQ(At<UINT64>(d, 0), 0x5150u);
    EXPECT_EQ(At<UINT>(d, 8), 3u);
    // The address is compared, so the box is passed by pointer and not copied into the driver's
    // record.
    EXPECT_EQ(At<const void*>(d, 16), &box);
    EXPECT_EQ(At<UINT>(d, 24), 0u);  // the destination's owner
    EXPECT_EQ(At<UINT64>(d, 32), 0xD570u);
    EXPECT_EQ(At<UINT>(d, 40), 5u);
    EXPECT_EQ(At<UINT>(d, 64), 0x1u);  // the low four bits
    EXPECT_EQ(At<UINT>(d, 68), 0x60u);
    EXPECT_EQ(At<UINT>(d, 72), 0x64u);
    EXPECT_EQ(At<UINT64>(d, 128), 0x5A5Au);

    // Without a destination the call is a bad argument, although the source is still valid.
    Set<tdn::QopHandleRecord*>(rec, 24, nullptr);
    EXPECT_EQ(Call(tdn::kQopTransferResource, rec), 2u);
}

TEST_F(QopServiceTableTest, GpuIndicesOutsideTheGroupAreBadArguments) {
    ASSERT_EQ(Init(2), 0u);
    alignas(8) BYTE rec[256] = {};
    // The group has GPUs 0 and 1, so 2 is the first index outside it. The three slots below all
    // read it from offset 0.
    Set<UINT>(rec, 0, 2);
    EXPECT_EQ(Call(tdn::kQopCreateSharedGpuResource, rec), 2u);
    EXPECT_EQ(Call(tdn::kQopMapGpuResource, rec), 2u);
    EXPECT_EQ(Call(tdn::kQopCreateEngine, rec), 2u);
    alignas(8) BYTE pairs[256] = {};
    // The GPU index at 0 stays 0, which is valid, so the count alone causes the refusal.
    Set<UINT>(pairs, 12, 17);  // more pairs than the record holds
    EXPECT_EQ(Call(45, pairs), 2u);
    EXPECT_TRUE(g_calls.empty());
}

// ---------------------------------------------------------------------------------------
// The forwarding slots: each reaches one driver slot of one GPU with the driver's record.
// ---------------------------------------------------------------------------------------
// A field of a record: `size` bytes (4 or 8) of `value` at `offset`.
struct Field {
    size_t offset;
    size_t size;
    UINT64 value;
};

// Copies the low bytes of the value, as the platform is little-endian: size 4 with 0xF writes 0F
// 00 00 00.
void Put(BYTE* record, const Field& f) { std::memcpy(record + f.offset, &f.value, f.size); }

// The 192 logged bytes of a driver record holding exactly these fields.
std::vector<BYTE> RecordOf(const std::vector<Field>& fields) {
    // The length must equal what FakeSlot logs. The zero fill makes a field that the module writes
    // but the test does not list show up as a difference.
    std::vector<BYTE> bytes(192, 0);
    for (const Field& f : fields) Put(bytes.data(), f);
    return bytes;
}

// What the driver writes into its record on success, for the slots that answer.
std::vector<Field> g_driverAnswers;

// Logs through FakeSlot first, so the log still holds the record as received, and then writes the
// case's answers over it. A planted failure writes none.
template <UINT Slot>
UINT APIENTRY AnsweringSlot(void* device, void* record) {
    UINT r = FakeSlot<Slot>(device, record);
    if (r == 0) {
        for (const Field& f : g_driverAnswers) Put(static_cast<BYTE*>(record), f);
    }
    return r;
}

// Turns a pointer into a number so that it can stand as a Field value.
uint64_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Each case gives a layer record, the exact driver calls it must cause and what must come back.
// The cases share the records below, so their order matters.
TEST_F(QopServiceTableTest, ForwardingSlotsReachTheirDriverSlotOnTheirGpu) {
    ASSERT_EQ(Init(4), 0u);
    // A handle valid on GPU 1 whose memory GPU 2 holds: the slots differ in which they call.
    tdn::QopHandleRecord mapped = {1, 2, 0xABCD, tdn::kQopHandleMapped};
    // GPU 0 is left without an object so that the unmapping case has one GPU in its mask to skip.
    tdn::CrossGpuSyncRecord sync = {};
    sync.KernelHandle = 0x44;
    sync.GpuObjects[1] = reinterpret_cast<void*>(0x2B1);
    sync.GpuObjects[2] = reinterpret_cast<void*>(0x2B2);
    sync.GpuObjects[3] = reinterpret_cast<void*>(0x2B3);
    // Filled after slot 28 has run and read just before slot 29 runs, so case 28 must stay ahead
    // of case 29.
    tdn::QopHandleRecord* made28 = nullptr;  // a record of slot 28, for slot 29

    struct Expected {
        UINT gpu;
        UINT slot;
        std::vector<Field> fields;  // the driver's record: these fields, every other byte 0
    };
    struct Case {
        const char* name;
        UINT slot;
        std::vector<Field> fields;  // the layer record
        std::vector<Expected> calls;
        tdn::PFN_QOP_SERVICE answering = nullptr;  // put in place of the driver slot of calls[0]
        std::vector<Field> driverAnswers = {};
        std::vector<Field> answers = {};           // the layer record after the call
        std::function<void(BYTE*)> before = nullptr;
        std::function<void(BYTE*)> after = nullptr;
    };
    const UINT64 pairs[4] = {0x4511, 0x4512, 0x4521, 0x4522};
    // Many slots narrow or shift fields. In case 37 the flags 0xFF reach the driver as 0xF, and
    // from its answer 0xFFFFFF15 just the low byte is merged into the layer's 0xABCDEF00, giving
    // 0xABCDEF15. The driver also writes at 96 there, but the layer's field keeps 2. In case 39
    // the GPU index takes the first eight bytes, so the driver's answers at 8 and 24 come back at
    // 16 and 32.
    const Case cases[] = {
        {"6 sync wait", 6, {{0, 4, 2}, {4, 4, 5}, {8, 8, Address(&sync)}, {16, 8, 0x1122334455667788}},
         {{2, 3, {{0, 8, 0x2B2}, {8, 4, 5}, {16, 8, 0x1122334455667788}}}}},
        {"7 sync signal", 7, {{0, 4, 3}, {4, 4, 9}, {8, 8, Address(&sync)}, {16, 8, 0x77}},
         {{3, 4, {{0, 8, 0x2B3}, {8, 4, 9}, {16, 8, 0x77}}}}},
        {"18", 18, {{0, 4, 2}, {8, 8, 0xAB00}, {16, 4, 1}, {20, 4, 2}, {24, 4, 3}, {28, 4, 4}, {104, 8, 0x104},
                    {112, 8, 0x112}},
         {{2, 16, {{0, 8, 0xAB00}, {8, 4, 1}, {12, 4, 2}, {16, 4, 3}, {20, 4, 4}, {96, 8, 0x104}, {104, 8, 0x112}}}},
         &AnsweringSlot<16>, {{24, 8, 0x1624}}, {{32, 8, 0x1624}}},
        {"19", 19, {{0, 8, 0x1900}, {8, 4, 3}}, {{3, 10, {{0, 8, 0x1900}}}}},
        {"23 on the owner", 23, {{0, 8, Address(&mapped)}, {8, 8, 0x2323}},
         {{2, 20, {{0, 8, 0xABCD}, {8, 8, 0x2323}}}}},
        {"24 open sync on a mask", 24, {{0, 4, 0xA}, {4, 4, 0x44}, {16, 4, 1}, {20, 4, 5}},
         {{1, 2, {{0, 4, 0x44}, {16, 4, 1}, {20, 4, 5}}}, {3, 2, {{0, 4, 0x44}, {16, 4, 1}, {20, 4, 5}}}},
         nullptr, {}, {},
         nullptr,
         [&](BYTE* rec) {
             // Mask 0xA is GPUs 1 and 3, so entry 0 stays null. The opened record is destroyed
             // here to keep the heap count level.
             auto* opened = At<tdn::CrossGpuSyncRecord*>(rec, 8);
             ASSERT_NE(opened, nullptr);
             EXPECT_EQ(opened->GpuObjects[0], nullptr);
             EXPECT_EQ(opened->GpuObjects[1], reinterpret_cast<void*>(0x201));
             EXPECT_EQ(opened->GpuObjects[3], reinterpret_cast<void*>(0x203));
             EXPECT_EQ(opened->Opened, 1u);
             alignas(8) BYTE destroy[8] = {};
             Set<tdn::CrossGpuSyncRecord*>(destroy, 0, opened);
             Call(tdn::kQopDestroySync, destroy);
             EXPECT_TRUE(g_destroyed.empty());  // someone else's kernel object
         }},
        {"25 on the owner", 25, {{8, 8, Address(&mapped)}, {16, 8, 0x2525}},
         {{2, 21, {{0, 8, 0xABCD}, {8, 8, 0x2525}}}}},
        {"26 on the given gpu", 26, {{0, 4, 3}, {8, 8, Address(&mapped)}, {16, 4, 0x16}, {20, 4, 0x20}, {24, 4, 0x24}},
         {{3, 23, {{0, 8, 0xABCD}, {8, 4, 0x16}, {12, 4, 0x20}, {16, 4, 0x24}}}}},
        {"28", 28, {{0, 4, 1}, {4, 8, 0x2804}, {80, 4, 0x2880}, {84, 4, 0x84}, {96, 8, 0x96}, {104, 8, 0x104},
                    {112, 8, 0x112}},
         {{1, 25, {{0, 4, 1}, {4, 8, 0x2804}, {80, 4, 0x2880}, {84, 4, 0x84}, {96, 8, 0x96}, {104, 8, 0x104},
                   {112, 8, 0x112}}}},
         &AnsweringSlot<25>, {{88, 8, 0x2588}, {120, 8, 0x120}, {176, 8, 0x176}, {184, 8, 0x184}},
         {{120, 8, 0x120}, {176, 8, 0x176}, {184, 8, 0x184}},
         nullptr,
         [&](BYTE* rec) {
             // The driver's handle at 88 is not passed back as it is: the slot wraps it in a new
             // record and puts that record's address at 88, so the field is checked here and not
             // among the answers.
             made28 = At<tdn::QopHandleRecord*>(rec, 88);
             ASSERT_NE(made28, nullptr);
             EXPECT_EQ(made28->Gpu, 1u);
             EXPECT_EQ(made28->OwnerGpu, 1u);
             EXPECT_EQ(made28->Handle, 0x2588u);
         }},
        {"29 frees the record of 28", 29, {}, {{1, 26, {{0, 8, 0x2588}}}}, nullptr, {}, {},
         [&](BYTE* rec) { Set<tdn::QopHandleRecord*>(rec, 0, made28); }},
        {"30 hands on the record itself", 30, {{0, 4, 2}, {8, 8, 0x3008}, {96, 8, 0x3096}},
         {{2, 27, {{0, 4, 2}, {8, 8, 0x3008}, {96, 8, 0x3096}}}}},
        {"34 unmaps the gpus of the mask that hold an object", 34, {{0, 8, Address(&sync)}, {8, 4, 0x3}},
         {{1, 5, {{0, 8, 0x2B1}}}}, nullptr, {}, {}, nullptr,
         [&](BYTE*) {
             // Mask 0x3 covers GPUs 0 and 1. GPU 0 holds nothing and causes no call, GPU 2 is
             // outside the mask and keeps its object. Later cases can no longer count on GPU 1's
             // object.
             EXPECT_EQ(sync.GpuObjects[1], nullptr);
             EXPECT_EQ(sync.GpuObjects[2], reinterpret_cast<void*>(0x2B2));
         }},
        {"35 on gpu 0", 35, {{0, 4, 2}, {4, 4, 0x35}, {8, 4, 0x3}}, {{0, 1, {{0, 4, 2}, {4, 4, 0x35}, {8, 4, 1}}}}},
        {"36", 36, {{0, 4, 3}, {4, 4, 0x36}, {8, 4, 0xFE}}, {{3, 28, {{0, 4, 0x36}, {4, 4, 0}}}}},
        {"37", 37, {{0, 4, 0x370}, {4, 4, 0x374}, {8, 4, 0x378}, {12, 4, 0x37C}, {16, 4, 0xABCDEF00}, {20, 4, 0x3714},
                    {24, 4, 0x3718}, {28, 4, 0xFF}, {96, 4, 2}, {168, 8, 0x37A8}},
         {{2, 29, {{0, 4, 0x370}, {4, 4, 0x374}, {8, 4, 0x378}, {12, 4, 0x37C}, {20, 4, 0x3714}, {24, 4, 0x3718},
                   {28, 4, 0xF}, {96, 4, 2}, {160, 8, 0x37A8}}}},
         &AnsweringSlot<29>, {{16, 4, 0xFFFFFF15}, {32, 8, 0x3732}, {88, 8, 0x3788}, {96, 8, 0x3796}},
         {{16, 4, 0xABCDEF15}, {32, 8, 0x3732}, {88, 8, 0x3788}, {96, 4, 2}}},
        {"39", 39, {{0, 4, 1}, {8, 8, 0x391}, {16, 8, 0x392}, {24, 8, 0x393}, {32, 8, 0x394}, {40, 8, 0x395}},
         {{1, 7, {{0, 8, 0x391}, {8, 8, 0x392}, {16, 8, 0x393}, {24, 8, 0x394}, {32, 8, 0x395}}}},
         &AnsweringSlot<7>, {{8, 8, 0x7008}, {24, 8, 0x7024}}, {{16, 8, 0x7008}, {32, 8, 0x7024}, {24, 8, 0x393}}},
        {"40", 40, {{0, 4, 3}}, {{3, 31, {}}}, &AnsweringSlot<31>, {{0, 4, 0x3100}, {4, 4, 0x3104}},
         {{0, 4, 3}, {4, 4, 0x3100}, {8, 4, 0x3104}}},
        {"41 on the gpu of the handle", 41, {{0, 8, Address(&mapped)}, {128, 4, 0x80}, {132, 4, 3}, {140, 4, 0x8C}},
         {{1, 32, {{0, 8, 0xABCD}, {128, 4, 0x80}, {132, 4, 1}, {140, 4, 0x8C}}}}},
        {"42 on the owner", 42, {{0, 8, Address(&mapped)}, {128, 4, 0x80}, {132, 4, 2}, {140, 4, 0x8C}},
         {{2, 33, {{0, 8, 0xABCD}, {128, 4, 0x80}, {132, 4, 0}}}}},
        {"43", 43, {{0, 4, 2}, {4, 4, 0xF}, {8, 4, 0x43}, {72, 8, 0x4372}},
         {{2, 34, {{0, 4, 3}, {4, 4, 0x43}, {72, 8, 0x4372}}}}},
        {"45 with two pairs", 45, {{0, 4, 1}, {4, 4, 0x45}, {8, 4, 0x48}, {12, 4, 2}, {64, 8, pairs[0]},
                                   {72, 8, pairs[1]}, {80, 8, pairs[2]}, {88, 8, pairs[3]}},
         {{1, 36, {{4, 4, 0x45}, {8, 4, 0x48}, {12, 4, 2}, {64, 8, pairs[0]}, {72, 8, pairs[1]}, {80, 8, pairs[2]},
                   {88, 8, pairs[3]}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alignas(8) BYTE rec[256] = {};
        for (const Field& f : c.fields) Put(rec, f);
        // Runs after the fixed fields are in place, for values known only once earlier cases have
        // run.
        if (c.before) c.before(rec);
        tdn::PFN_QOP_SERVICE kept = nullptr;
        if (c.answering) {
            kept = SetOf()->GpuTables[c.calls[0].gpu].Slots[c.calls[0].slot];
            // Replaces the slot in one GPU's table. The template number of the answering function
            // must match calls[0].slot, because it logs its own number.
            SetOf()->GpuTables[c.calls[0].gpu].Slots[c.calls[0].slot] = c.answering;
            g_driverAnswers = c.driverAnswers;
        }
        g_calls.clear();
        EXPECT_EQ(Call(c.slot, rec), 0u);
        std::vector<DriverCall> calls = g_calls;
        // Put back straight after the call, so the next cases meet the plain slot and not answers
        // meant for this one.
        if (c.answering) SetOf()->GpuTables[c.calls[0].gpu].Slots[c.calls[0].slot] = kept;
        // Has to stop the test on a mismatch, because the loop below uses the same index for both
        // lists.
        ASSERT_EQ(calls.size(), c.calls.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].gpu, c.calls[i].gpu) << "call " << i;
            EXPECT_EQ(calls[i].slot, c.calls[i].slot) << "call " << i;
            EXPECT_EQ(calls[i].record, RecordOf(c.calls[i].fields)) << "call " << i;
        }
        for (const Field& f : c.answers) {
            // Starts at zero so that a 4-byte field leaves the upper half clear for the 64-bit
            // comparison.
            UINT64 value = 0;
            std::memcpy(&value, rec + f.offset, f.size);
            EXPECT_EQ(value, f.value) << "answer at +" << f.offset;
        }
        if (c.after) c.after(rec);
    }
}

// The link kind is worked out from families and revisions when it is still 0 and the topology mode
// is not 1; a kind already set is kept.
TEST(FixupQopAdapterLinks, LinkKindFromTheFirstTwoFamilies) {
    struct Case {
        UINT f0, r0, f1, r1;
        UINT link, mode;
        UINT expect;
    };
    // Equal families give 1. With family 71 against 75 the revision decides: 10 gives 2, 30 gives
    // 4. The pair 140 and 141 gives 4, but stays 0 under mode 1 and keeps a preset 3.
    const Case cases[] = {
        {75, 0, 75, 0, 0, 0, 1},    {71, 10, 75, 0, 0, 0, 2},  {71, 30, 75, 0, 0, 0, 4},
        {75, 0, 72, 70, 0, 0, 2},   {72, 81, 75, 0, 0, 2, 4},  {140, 0, 141, 0, 0, 0, 4},
        {140, 0, 141, 0, 0, 1, 0},  {140, 0, 141, 0, 3, 0, 3},
    };
    for (const Case& c : cases) {
        tdn::AdapterInfo info{};
        info.Gpus[0].ChipFamily = c.f0;
        info.Gpus[0].ChipRevision = c.r0;
        info.Gpus[1].ChipFamily = c.f1;
        info.Gpus[1].ChipRevision = c.r1;
        info.LinkKind = c.link;
        // 5 is neither GPU 0 nor GPU 1, so a replaced index can be told from one left alone.
        info.HighPerfGpu = 5;
        info.LowPowerGpu = 5;
        // Marks just the low-power index as valid, so one call shows both outcomes: the other
        // index is replaced, this one kept.
        info.Flags = tdn::kInfoFlagLowPowerValid;
        tdn::KmdTopology topology{};
        topology.TopologyMode = c.mode;
        tdn::FixupQopAdapterLinks(&info, &topology);
        EXPECT_EQ(info.LinkKind, c.expect) << c.f0 << "/" << c.f1;
        // GPU 0's word is set to 1 only when the kind was worked out here; the last two rows, with
        // mode 1 and with a preset kind, must leave it at 0.
        bool derived = c.link == 0 && c.mode != 1;
        EXPECT_EQ(info.Gpus[0].GpuWord, derived ? 1u : 0u);
        EXPECT_EQ(info.HighPerfGpu, 1u);  // not valid: GPU 1
        EXPECT_EQ(info.LowPowerGpu, 5u);  // valid: kept
    }
}

}  // namespace
