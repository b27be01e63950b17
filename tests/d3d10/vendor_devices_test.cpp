// The vendor devices behind the Direct3D 10/11 device and the callback tables they are given:
// a recording vendor adapter per GPU and a recording runtime.
#include "d3d10/callback_hooks.h"
#include "d3d10/device_funcs.h"
#include "d3d10/entry_sets.h"
#include "ddi10/direct_ddi10.h"
#include "ddi10/entry_placeholders10.h"
#include "ddi10/entry_stubs10.h"
#include "mt10/epmt_stubs10.h"
#include "d3d10/vendor_devices.h"
#include "entry_set_fixture.h"
#include "vendor_recorder.h"

#include "settings/mgpu_settings.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace tdn {
namespace {

// Each pass calls CreateGpuDevices once and compares what the vendor recorder noted per GPU with
// the device's own tables. The hooked callback tables are shared by both GPUs, while the function
// tables, the sub-object entry and the private handle are separate for each GPU.
TEST_F(VendorDevicesTest, EachGpuGetsItsTaggedHandleTablesAndFlags) {
    SetWord(MgpuSettings::HudMode, 1);
    for (const bool gpu0Foreign : {false, true}) {
        SCOPED_TRACE(gpu0Foreign);
        // gtest has already run SetUp once for this test. Running it again gives each pass a fresh
        // fixture, so the adapter flags and the HUD word are written after it.
        SetUp();
        adapter_.Config.Flags = gpu0Foreign ? UINT(kMgpuConfigGpu0Foreign) : 0u;
        SetWord(MgpuSettings::HudMode, 1);
        MgpuDevice10* device = Build();
        ASSERT_EQ(CreateGpuDevices(device, &args_), S_OK);
        ASSERT_EQ(Recorder::creates.size(), 2u);
        // Together 0xCA000000. Both GPUs get these bits on top of the runtime's flags in the first
        // pass; in the second, with GPU 0 marked foreign, only GPU 1 does.
        const UINT added = 0x80000000u | 0x08000000u | 0x02000000u | 0x40000000u;  // AFR, HUD, pair flag 0x2
        for (UINT g = 0; g < 2; ++g) {
            const D3D10DDIARG_CREATEDEVICE& a = Recorder::creates[g].args;
            EXPECT_EQ(Recorder::creates[g].gpu, g);
            // The runtime device handle a vendor sees is the device address plus the GPU index: a
            // device at 0x1000 gives 0x1000 for GPU 0 and 0x1001 for GPU 1. The callback hooks can
            // therefore tell from the handle alone which GPU is calling, as long as the low bits
            // of the address are free.
            EXPECT_EQ(reinterpret_cast<UINT_PTR>(a.hRTDevice.handle), reinterpret_cast<UINT_PTR>(device) + g);
            // The core-layer handle carries the same tag, so core-layer hooks can find the GPU in
            // the same way as the kernel-thunk hooks.
            EXPECT_EQ(a.hRTCoreLayer.handle, a.hRTDevice.handle);
            EXPECT_EQ(static_cast<const void*>(a.pKTCallbacks), device->HookedKtCallbacks);
            EXPECT_EQ(static_cast<const void*>(a.pUMCallbacks), device->HookedCoreLayerCallbacks);
            EXPECT_EQ(static_cast<void*>(a.DXGIBaseDDI.pDXGIBaseCallbacks), device->HookedDxgiCallbacks);
            EXPECT_EQ(static_cast<void*>(a.pDeviceFuncs), device->GpuDeviceFuncs[g]);
            EXPECT_EQ(static_cast<void*>(a.DXGIBaseDDI.pDXGIDDIBaseFunctions), device->GpuDxgiFuncs[g]);
            EXPECT_EQ(a.ppfnRetrieveSubObject, &device->GpuRetrieveSubObject[g]);
            EXPECT_EQ(a.Interface, 0xB0023u);
            EXPECT_EQ(device->GpuDdiInterface[g], 0xB0023u);
            EXPECT_NE(device->GpuDeviceHandles[g], 0u);
            // A foreign GPU 0 must receive the runtime's flags untouched. Being foreign does not
            // change what GPU 1 is given.
            const UINT expected = gpu0Foreign && g == 0 ? kRuntimeFlags : kRuntimeFlags | added;
            EXPECT_EQ(a.Flags, expected) << std::hex << "GPU " << g;
        }
        // The device flag is kept even in the pass where GPU 0 is foreign, so it describes the
        // device and not what each GPU was asked for.
        EXPECT_TRUE(device->DeviceFlags & kDeviceFlagPairFlag2);
        TearDown();
        // gtest calls TearDown once more after the body, and device_ must not still name a device
        // that has already been torn down.
        device_ = nullptr;
    }
}

// Three GPUs with mask 0x7 make three vendor devices, but bit 0x40000000, which the two-GPU test
// expects, must be missing from every CreateDevice call and the matching device flag must stay
// clear.
TEST_F(VendorDevicesTest, PairFlagsAreAskedOnlyOfAPair) {
    adapter_.GpuCount = 3;
    adapter_.GpuMask = 0x7;
    MgpuDevice10* device = Build();
    ASSERT_EQ(CreateGpuDevices(device, &args_), S_OK);
    ASSERT_EQ(Recorder::creates.size(), 3u);
    EXPECT_FALSE(device->DeviceFlags & kDeviceFlagPairFlag2);
    for (const VendorCall& c : Recorder::creates) EXPECT_EQ(c.args.Flags & 0x40000000u, 0u) << c.gpu;
}

// A GPU whose size is 0 or whose CreateDevice fails ends the walk: E_FAIL, later GPUs untried.
TEST_F(VendorDevicesTest, AFailingGpuStopsTheWalk) {
    adapter_.GpuCount = 3;
    adapter_.GpuMask = 0x7;
    // ~0u means no GPU has that fault. sizesAsked and creates count calls, including the one that
    // fails. With size 0 on GPU 1, sizes are asked of GPUs 0 and 1 but only GPU 0 is created,
    // giving 2 and 1. With CreateDevice failing on GPU 1, both calls reach GPU 1, giving 2 and 2,
    // and GPU 2 is not touched.
    const struct {
        UINT sizeZero, fail;
        size_t sizesAsked, creates;
    } cases[] = {{0, ~0u, 1, 0}, {1, ~0u, 2, 1}, {~0u, 0, 1, 1}, {~0u, 1, 2, 2}, {~0u, 2, 3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size 0 on " << c.sizeZero << ", failing " << c.fail);
        // The recorder's lists are shared state, so they are emptied for each case; otherwise the
        // counts below would add up over the cases.
        Recorder::creates.clear();
        Recorder::sizes.clear();
        Recorder::sizeZeroGpu = c.sizeZero;
        Recorder::failGpu = c.fail;
        MgpuDevice10* device = Build();
        EXPECT_EQ(CreateGpuDevices(device, &args_), E_FAIL);
        EXPECT_EQ(Recorder::sizes.size(), c.sizesAsked);
        EXPECT_EQ(Recorder::creates.size(), c.creates);
        // Each row has exactly one fault, so the failing GPU is whichever of the two fields is not
        // ~0u. Its handle must be 0, whether the size query or the creation failed.
        const UINT failed = c.sizeZero != ~0u ? c.sizeZero : c.fail;
        EXPECT_EQ(device->GpuDeviceHandles[failed], 0u);
        TearDown();
        device_ = nullptr;
    }
}

// GPUs opened on first use: the arguments are kept and slot 207 makes a pending GPU's device
// when it is first asked for; without memory for the copy every GPU is made at once.
TEST_F(VendorDevicesTest, PendingGpusAreMadeFromTheKeptArguments) {
    // Mask 0x1 opens GPU 0 alone, which leaves GPU 1 in PendingGpuMask as 0x2. CreateGpuDevices
    // then makes one vendor device and keeps a copy of the arguments for the other.
    adapter_.GpuMask = 0x1;
    MgpuDevice10* device = Build();
    ASSERT_TRUE(device->DeviceFlags & kDeviceFlagLazyOpen);
    ASSERT_EQ(device->PendingGpuMask, 0x2u);
    ASSERT_EQ(CreateGpuDevices(device, &args_), S_OK);
    ASSERT_EQ(Recorder::creates.size(), 1u);
    ASSERT_NE(device->CreateArgsCopy, nullptr);
    // Asking for GPU 1's device is the first use: it makes the vendor device from the copy and
    // returns its handle. The second record must carry the same tagged runtime handle that a GPU
    // created up front would get.
    EXPECT_NE(device->GetGpuDevice(1), 0u);
    ASSERT_EQ(Recorder::creates.size(), 2u);
    EXPECT_EQ(Recorder::creates[1].gpu, 1u);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(Recorder::creates[1].args.hRTDevice.handle), reinterpret_cast<UINT_PTR>(device) + 1);
    TearDown();

    Recorder::creates.clear();
    device = Build();
    // Only an allocation of exactly this size is made to fail, so the copy of the arguments cannot
    // be kept while other allocations go on working.
    tdnwin32::FailHeapAllocOfSize(sizeof(D3D10DDIARG_CREATEDEVICE));
    ASSERT_EQ(CreateGpuDevices(device, &args_), S_OK);
    EXPECT_EQ(device->CreateArgsCopy, nullptr);
    // The fallback has to leave a consistent device: the lazy flag is cleared, the pending bit 0x2
    // moves into the active mask to make 0x3, and both vendor devices exist. A pending bit left
    // behind would ask for arguments that were not kept.
    EXPECT_FALSE(device->DeviceFlags & kDeviceFlagLazyOpen);
    EXPECT_EQ(device->ActiveGpuMask, 0x3u);
    EXPECT_EQ(device->PendingGpuMask, 0u);
    EXPECT_EQ(Recorder::creates.size(), 2u);
    EXPECT_EQ(device->CreateGpuDevice(1), 1u);  // no kept arguments
}

// The first part calls ChooseGpuInterface directly with GPU 1's version list; the second checks
// through CreateGpuDevices when that choice is applied at all.
TEST_F(VendorDevicesTest, TheInterfaceOfAnotherGpuComesFromWhatItSupports) {
    // The answer is the highest usable entry not above the request, whatever the order of the
    // list. For a request of 0xA0004, 0xB000F is too new and 0xA0003 wins over 0xA0001. For
    // 0xB0020, the listed 0xB0016 lies below the request but is still passed over in favour of
    // 0xB0010.
    const struct {
        UINT requested;
        std::vector<UINT> listed;
        bool vendorAnswers;
        UINT expected;
    } cases[] = {
        {0xB0023, {0xB0020, 0xB0022}, false, 0xB0022},
        {0xB0020, {0xB0010, 0xB0016}, false, 0xB0010},
        {0xB0020, {0xB0020, 0xB0010}, false, 0xB0020},
        {0xA0004, {0xA0001, 0xA0003, 0xB000F}, false, 0xA0003},
        {0xB0023, {}, true, 0xB0020},   // no kept list: the vendor's
        {0xB0023, {}, false, 0xB0023},  // nothing to choose from: as requested, never the oldest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.requested);
        std::vector<UINT64> versions;
        // The interface sits in the upper 32 bits of a supported-version entry. The 0x1234 in the
        // lower half must be ignored by the choice.
        for (UINT v : c.listed) versions.push_back(UINT64(v) << 32 | 0x1234);
        // An empty list is handed over as null with count 0, which sends the choice on to the
        // vendor's own pfnGetSupportedVersions.
        adapter_.VersionLists[1] = versions.empty() ? nullptr : versions.data();
        adapter_.VersionCounts[1] = UINT(versions.size());
        adapter_.VendorAdapterFuncs.pfnGetSupportedVersions = c.vendorAnswers ? Recorder::Versions : nullptr;
        EXPECT_EQ(ChooseGpuInterface(&adapter_, 1, c.requested), c.expected);
    }
    // The adapter's list pointers refer to vectors local to this test. They are reset because the
    // adapter belongs to the fixture and outlives the vectors.
    adapter_.VersionLists[1] = nullptr;
    adapter_.VersionCounts[1] = 0;

    // Only another GPU than the primary of a switchable topology is moved.
    std::vector<UINT64> lowPower = {UINT64(0xB0020) << 32, UINT64(0xB0022) << 32};
    adapter_.VersionLists[1] = lowPower.data();
    adapter_.VersionCounts[1] = 2;
    // The runtime asks for 0xB0023 and GPU 1's list tops out at 0xB0022. In this topology the
    // primary, GPU 0, keeps 0xB0023 and GPU 1 is created with 0xB0022. GpuDdiInterface must record
    // the lowered value, because pruning later compares it with the runtime's interface.
    adapter_.Config.TopologyMode = kTopologyModeDynamicOb;
    adapter_.PrimaryGpu = 0;
    MgpuDevice10* device = Build();
    ASSERT_EQ(CreateGpuDevices(device, &args_), S_OK);
    ASSERT_EQ(Recorder::creates.size(), 2u);
    EXPECT_EQ(Recorder::creates[0].args.Interface, 0xB0023u);
    EXPECT_EQ(Recorder::creates[1].args.Interface, 0xB0022u);
    EXPECT_EQ(device->GpuDdiInterface[1], 0xB0022u);
    // lowPower ends with this body, so the adapter must not keep pointing into it during TearDown.
    adapter_.VersionLists[1] = nullptr;
    adapter_.VersionCounts[1] = 0;
}

// Without the cross-GPU services the initialisation cannot complete: CreateDevice makes the
// vendor devices of the open GPUs, tears the device down (destroying each again) and fails
// (ASan: nothing of them is left).
TEST_F(VendorDevicesTest, CreateDeviceMakesAndUndoesTheVendorDevices) {
    // CreateDevice builds the device in the memory the runtime supplies here. That is why the
    // tagged handles below are expected at memory_ and memory_ + 1 without a device pointer to
    // compare with.
    args_.hDrvDevice.pDrvPrivate = memory_;
    EXPECT_EQ(MgpuAdapter10::CreateDevice(D3D10DDI_HADAPTER{&adapter_}, &args_), E_FAIL);
    ASSERT_EQ(Recorder::creates.size(), 2u);
    ASSERT_EQ(Recorder::destroyed.size(), 2u);
    for (UINT g = 0; g < 2; ++g) {
        EXPECT_EQ(reinterpret_cast<UINT_PTR>(Recorder::creates[g].args.hRTDevice.handle), reinterpret_cast<UINT_PTR>(memory_) + g);
        // The recorder must see each private handle given out at creation come back for
        // destruction, and in GPU order: entry 0 is GPU 0's, entry 1 is GPU 1's.
        EXPECT_EQ(Recorder::destroyed[g], Recorder::creates[g].args.hDrvDevice.pDrvPrivate) << g;
    }
    // Without a TLS index for the last error no vendor device is made at all.
    Recorder::creates.clear();
    // The TLS index is needed before the first vendor device is made. Failing it must therefore
    // end CreateDevice with E_FAIL and with nothing for the vendor drivers to undo.
    tdnwin32::FailTlsAlloc();
    EXPECT_EQ(MgpuAdapter10::CreateDevice(D3D10DDI_HADAPTER{&adapter_}, &args_), E_FAIL);
    EXPECT_TRUE(Recorder::creates.empty());
}

// These helpers are plain functions of the interface number and the adapter's description, so the
// test calls them with values and needs no device.
TEST_F(VendorDevicesTest, InterfaceLevelsThreadingFlagsAndPresentDataSizes) {
    // Normalising is not simple rounding down. 0xB000B falls back to 0xB000A, and 0xB0009 goes up
    // to it, but a value in a gap such as 0xB0021, or one past the end such as 0xB0028, drops all
    // the way to 0xA0001 and not to its nearest neighbour.
    const struct {
        UINT given, normalised;
    } normal[] = {{0xA0000, 0xA0001}, {0xA0001, 0xA0001}, {0xA0004, 0xA0002}, {0xA000A, 0xA0002}, {0xB0009, 0xB000A},
                  {0xB000B, 0xB000A}, {0xB000E, 0xA0001}, {0xB000F, 0xB000F}, {0xB0021, 0xA0001}, {0xB0027, 0xB0027},
                  {0xB0028, 0xA0001}};
    for (const auto& c : normal) EXPECT_EQ(NormaliseDdiInterface(c.given), c.normalised) << std::hex << c.given;

    // The second argument is a level number, not an interface. From level 3 on, a newer normalised
    // interface passes too, as 0xB0023 does at level 3, whereas at the exact levels a newer one
    // such as 0xB000F is refused.
    EXPECT_EQ(IsDdiInterfaceAtLeast(0xA0002, 1), 1u);
    EXPECT_EQ(IsDdiInterfaceAtLeast(0xB000F, 1), 0u);  // levels 0-2 are exact
    EXPECT_EQ(IsDdiInterfaceAtLeast(0xB0023, 3), 1u);
    // Callers must normalise first: 0xB0021 is numerically above interfaces that pass, yet it
    // reaches no level here.
    EXPECT_EQ(IsDdiInterfaceAtLeast(0xB0021, 3), 0u);  // not a normalised value
    EXPECT_EQ(IsDdiInterfaceAtLeast(0xB0027, 10), 1u);
    EXPECT_EQ(IsDdiInterfaceAtLeast(0xB0026, 11), 0u);

    // The caps are translated, not masked. For 0xB0023, caps 0x42 give 0x9, where masking with
    // 0x1F would give 0x2. The interface limits the result as well: with all low eight bits set,
    // 0xA0001 gives 0, 0xA0002 gives 1 and 0xB000A gives 0x1F.
    EXPECT_EQ(ThreadingFlagsFor(0xA0001, 0xFF), 0u);
    EXPECT_EQ(ThreadingFlagsFor(0xA0002, 0xFF), 1u);
    EXPECT_EQ(ThreadingFlagsFor(0xB000A, 0x0E | 0xC0 | 0x31), 0x1Fu);
    EXPECT_EQ(ThreadingFlagsFor(0xB0023, 0x42), 0x9u);

    // The size steps from 672 to 1496 bytes between 0xB000D and 0xB000E. The interface is used as
    // given: 0xB000E gets the larger size although normalising it would turn it into 0xA0001.
    EXPECT_EQ(EpMtPresentDataSizeFor(&adapter_, 0xB000D), 672u);
    EXPECT_EQ(EpMtPresentDataSizeFor(&adapter_, 0xA0002), 672u);
    EXPECT_EQ(EpMtPresentDataSizeFor(&adapter_, 0xB000E), 1496u);
    // Once the adapter reports a kernel driver interface version, that version counts too: with
    // 0x2200 the size for 0xB000E becomes 0.
    adapter_.Info.Flags = kInfoFlagInterfaceVersion;
    adapter_.Info.KmdInterfaceVersion = 0x2200;
    EXPECT_EQ(EpMtPresentDataSizeFor(&adapter_, 0xB000E), 0u);
}

// The rules are tried one after another on a single device. Each step switches off the previous
// reason for locking before the next one is tested, so a true answer can be put down to one rule.
TEST_F(VendorDevicesTest, TheDeviceLockRules) {
    MgpuDevice10* device = Build(0xA0002);
    SetWord(MgpuSettings::EpMtEnable, 1);
    SetWord(MgpuSettings::EpMtLockedMode, 0);
    EXPECT_FALSE(NeedsDeviceLock(device));
    SetWord(MgpuSettings::EpMtLockedMode, 1);
    EXPECT_TRUE(NeedsDeviceLock(device));  // rule 1
    // Rule 1 depends on the interface: the same two settings that force the lock at 0xA0002 do not
    // at 0xB000A.
    device->DdiInterface = 0xB000A;
    EXPECT_FALSE(NeedsDeviceLock(device));
    adapter_.ThreadingCaps = 1;
    // Create flag 0x10 cancels rule 2. With the adapter's threading cap set, the lock is needed
    // only after the flag is cleared again.
    device->CreateFlags = 0x10;
    EXPECT_FALSE(NeedsDeviceLock(device));
    device->CreateFlags = 0;
    EXPECT_TRUE(NeedsDeviceLock(device));  // rule 2
    // Clearing the cap takes rule 2 out of play, so the true answer below comes from the reported
    // kernel driver interface version 0x2000.
    adapter_.ThreadingCaps = 0;
    adapter_.Info.Flags = kInfoFlagInterfaceVersion;
    adapter_.Info.KmdInterfaceVersion = 0x2000;
    EXPECT_TRUE(NeedsDeviceLock(device));  // rule 4
}

// --- the hooked tables ---------------------------------------------------------------------

std::vector<UINT> Filled(void* const* table, UINT n) {
    std::vector<UINT> out;
    for (UINT i = 0; i < n; ++i) {
        if (table[i]) out.push_back(i);
    }
    return out;
}
// Both ends are included: Range(0, 21, {5, 20}) holds 20 indices. When first is past last, as in
// Range(46, 45), the result is empty, and the pruning test relies on that.
std::vector<UINT> Range(UINT first, UINT last, std::vector<UINT> without = {}) {
    std::vector<UINT> out;
    for (UINT i = first; i <= last; ++i) {
        if (std::find(without.begin(), without.end(), i) == without.end()) out.push_back(i);
    }
    return out;
}

// The device's DdiInterface decides which hooks are filled. Entries 5 and 20 of the kernel-thunk
// table stay null at every interface tried, so code that walks the table has to expect holes.
TEST_F(VendorDevicesTest, HookTablesFollowTheInterfaceGates) {
    const struct {
        UINT ddi;
        std::vector<UINT> kt, core, dxgi;
    } cases[] = {
        {0xA0000, Range(0, 21, {5, 20}), Range(0, 39), {0}},
        {0xB000F, Range(0, 26, {5, 20}), Range(0, 39), {0}},
        {0xB0010, Range(0, 28, {5, 20}), Range(0, 39), {0, 1}},
        {0xB0020, Range(0, 49, {5, 20}), Range(0, 41), {0, 1}},
        {0xB0022, Range(0, 54, {5, 20}), Range(0, 41), {0, 1}},
        {0xB0023, Range(0, 61, {5, 20}), Range(0, 45), {0, 1, 2}},
        {0xB0025, Range(0, 62, {5, 20}), Range(0, 45), {0, 1, 2, 3}},
    };
    args_.Interface = 0xB0027;  // a runtime that offers every entry: nothing is pruned
    args_.Version = 0x60000;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ddi);
        MgpuDevice10* device = Build(c.ddi);
        FillCallbackHooks(device, &args_);
        EXPECT_EQ(Filled(device->HookedKtCallbacks, kHookedKtCallbacks), c.kt);
        EXPECT_EQ(Filled(device->HookedCoreLayerCallbacks, D3DDDI_CORELAYER_CALLBACKS_MAX), c.core);
        EXPECT_EQ(Filled(device->HookedDxgiCallbacks, kHookedDxgiCallbacks), c.dxgi);
        TearDown();
        device_ = nullptr;
    }
}

// Hooks whose runtime entry is null are cleared, over the entries the runtime's interface and
// version say it holds; the rest stay as filled.
TEST_F(VendorDevicesTest, PruningComparesOnlyTheRuntimesEntries) {
    // With every runtime entry null, each hook that gets compared is cleared. The first hook still
    // standing therefore shows how many entries were compared.
    std::memset(kt_, 0, sizeof kt_);
    std::memset(dxgi_, 0, sizeof dxgi_);
    std::memset(core_, 0, sizeof core_);
    // The row for 0xB0022 with version 0x6001 clears kernel-thunk hooks 0 to 53 and keeps those
    // from 54 on. Version 0x5FFF compares none of them, so hook 0 survives, though the DXGI and
    // core-layer tables are still pruned. The version is compared as a whole number: 0x50000
    // counts as later than 0x6002 and gives the full 55.
    const struct {
        UINT iface, version;
        UINT ktKept;  // kernel-thunk entries from here on are left as filled
        UINT dxgiKept, coreKept;
    } cases[] = {
        {0xB0022, 0x5FFF, 0, 2, 42},   {0xB0022, 0x6000, 52, 2, 42}, {0xB0022, 0x6001, 54, 2, 42},
        {0xB0022, 0x6002, 55, 2, 42},  {0xB0023, 0x50000, 55, 2, 46}, {0xB0023, 0x5FFF, 0, 2, 46},
        {0xB0023, 0x6001, 54, 2, 46}, {0xB0020, 0, 50, 2, 42},      {0xB0010, 0, 29, 2, 40},
        {0xB000E, 0, 28, 2, 40},       {0xB000A, 0, 22, 1, 40},      {0xA0000, 0, 22, 1, 26},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.iface << " " << c.version);
        args_.Interface = c.iface;
        args_.Version = c.version;
        // Built at the highest interface so that all hooks are filled first. What is missing
        // afterwards was removed because of the runtime's interface and version, not left out by
        // the device's.
        MgpuDevice10* device = Build(0xB0027);
        FillCallbackHooks(device, &args_);
        const std::vector<UINT> kt = Filled(device->HookedKtCallbacks, kHookedKtCallbacks);
        ASSERT_FALSE(kt.empty());
        // Only the first survivor is checked, since the table has holes at 5 and 20 and a full
        // range would not match.
        EXPECT_EQ(kt.front(), c.ktKept);
        EXPECT_EQ(Filled(device->HookedDxgiCallbacks, kHookedDxgiCallbacks), Range(c.dxgiKept, 3));
        // For 0xB0023 the kept index is 46, past the last filled entry 45, so the expected list is
        // empty: every core-layer hook has been compared and cleared.
        EXPECT_EQ(Filled(device->HookedCoreLayerCallbacks, D3DDDI_CORELAYER_CALLBACKS_MAX), Range(c.coreKept, 45));
        TearDown();
        device_ = nullptr;
    }
}

// Calls two hooks with GPU 1's tagged handle and reads from the recorder what the runtime
// received: its own handle 0xDE00, the untouched record pointer, and whether the lock was held
// during the call.
TEST_F(VendorDevicesTest, HooksReachTheRuntimeWithItsHandlesLockedOnlyWithWorkersOrWhenForced) {
    MgpuDevice10* device = Build();
    FillCallbackHooks(device, &args_);
    HANDLE gpu1 = reinterpret_cast<HANDLE>(reinterpret_cast<UINT_PTR>(device) | 1);
    DXGIDDICB_PRESENT record = {};  // a present's record: the present hook reads it
    auto render = reinterpret_cast<HRESULT(APIENTRY*)(HANDLE, void*)>(device->HookedKtCallbacks[6]);
    auto present = reinterpret_cast<HRESULT(APIENTRY*)(HANDLE, void*)>(device->HookedDxgiCallbacks[0]);

    // The recording runtime answers 0x106 for kernel-thunk entry 6 and 0x100 for DXGI entry 0.
    // Getting those values back shows that the hook returns the runtime's result unchanged.
    EXPECT_EQ(render(gpu1, &record), HRESULT(0x106));
    // A call from a second thread does not bring in the lock by itself while the device has no
    // workers. The join keeps the recorded order fixed for the indexed checks below.
    std::thread([&] { EXPECT_EQ(present(gpu1, &record), HRESULT(0x100)); }).join();
    SetWord(MgpuSettings::ForceCallbackLock, 1);
    EXPECT_EQ(render(gpu1, &record), HRESULT(0x106));
    // The present callbacks skip the lock under the default mask when the adapter is free
    // threaded and the application left extra threads on.
    adapter_.ThreadingCaps = 1;
    device->CreateFlags = 0;
    EXPECT_EQ(present(gpu1, &record), HRESULT(0x100));
    // The skip mask is what let the previous present through without the lock. With the mask at 0
    // and the lock still forced, the same call is locked.
    SetWord(MgpuSettings::CallbackLockSkipMask, 0);
    EXPECT_EQ(present(gpu1, &record), HRESULT(0x100));

    // The five records in order: render and present unforced, render forced, present forced but
    // skipped, present forced with the mask at 0. Only the third and the fifth may be locked.
    ASSERT_EQ(Recorder::runtime.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(Recorder::runtime[i].handle, reinterpret_cast<void*>(0xDE00)) << i;
        EXPECT_EQ(Recorder::runtime[i].arg, &record) << i;
    }
    EXPECT_FALSE(Recorder::runtime[0].locked);
    EXPECT_FALSE(Recorder::runtime[1].locked);
    EXPECT_TRUE(Recorder::runtime[2].locked);
    EXPECT_FALSE(Recorder::runtime[3].locked);
    EXPECT_TRUE(Recorder::runtime[4].locked);

    // The escape names the device in its record and goes out with the runtime's handles.
    Recorder::runtime.clear();
    D3DDDICB_ESCAPE escape = {};
    escape.hDevice = gpu1;
    auto escapeHook = reinterpret_cast<PFND3DDDI_ESCAPECB>(device->HookedKtCallbacks[9]);
    // Replaced after the hooks were filled, so the hook has to read the runtime's table at the
    // time of the call. The unary plus turns the captureless lambda into a function pointer, which
    // the cast needs.
    kt_[9] = reinterpret_cast<void*>(+[](HANDLE adapter, const D3DDDICB_ESCAPE* e) -> HRESULT {
        Recorder::runtime.push_back({0, 9, adapter, e->hDevice, false});
        return S_OK;
    });
    EXPECT_EQ(escapeHook(reinterpret_cast<HANDLE>(0x1), &escape), S_OK);
    ASSERT_EQ(Recorder::runtime.size(), 1u);
    // The adapter handle 0x1 that was passed in must be swapped for the runtime's 0xADA0, and the
    // device named inside the record for 0xDE00.
    EXPECT_EQ(Recorder::runtime[0].handle, reinterpret_cast<void*>(0xADA0));
    EXPECT_EQ(Recorder::runtime[0].arg, reinterpret_cast<void*>(0xDE00));
    // After the call the vendor's record must again hold the tagged handle it came with, so the
    // vendor can reuse it. The exchange for the runtime's handle must not be visible to the
    // caller.
    EXPECT_EQ(escape.hDevice, gpu1);
}

TEST_F(VendorDevicesTest, VendorErrorsAreKeptAndPassedOnUnlessIgnored) {
    MgpuDevice10* device = Build();
    // The error hook stores the last error in this slot. CreateDevice is not run here, so the test
    // has to supply the slot before the hook is called.
    device->LastErrorTls = CreateTlsSlot();
    FillCallbackHooks(device, &args_);
    auto setError = reinterpret_cast<PFND3D10DDI_SETERROR_CB>(device->HookedCoreLayerCallbacks[0]);
    const D3D10DDI_HRTCORELAYER gpu1{reinterpret_cast<HANDLE>(reinterpret_cast<UINT_PTR>(device) | 1)};
    // The HRESULT is stored in the TLS value itself, not behind a pointer, and is per thread. It
    // must be read on the thread that reported the error, as it is here.
    auto lastError = [&] { return HRESULT(reinterpret_cast<INT_PTR>(TlsGetValue(device->LastErrorTls->Index))); };

    setError(gpu1, E_OUTOFMEMORY);
    EXPECT_EQ(lastError(), E_OUTOFMEMORY);
    // Dropping an error takes two switches: this GPU's entry in IgnoreErrors and the global
    // settings word. With just the first one set, E_FAIL still reaches both the TLS slot and the
    // runtime.
    device->IgnoreErrors[1] = 1;
    setError(gpu1, E_FAIL);  // word 76 off: still reported
    EXPECT_EQ(lastError(), E_FAIL);
    SetWord(MgpuSettings::IgnoreVendorErrors, 1);
    setError(gpu1, E_INVALIDARG);  // dropped
    // A dropped error leaves no trace. The slot keeps the earlier E_FAIL, and the runtime has seen
    // two calls for the three errors reported.
    EXPECT_EQ(lastError(), E_FAIL);
    ASSERT_EQ(Recorder::runtime.size(), 2u);
    EXPECT_EQ(Recorder::runtime[0].handle, reinterpret_cast<void*>(0xC000));
    EXPECT_EQ(HRESULT(reinterpret_cast<INT_PTR>(Recorder::runtime[1].arg)), E_FAIL);
}

// With an EpMt worker, any number of amortized-processing requests become one runtime call at
// the next batch boundary; without workers each goes to the runtime.
TEST_F(VendorDevicesTest, AmortizedProcessingWaitsForTheBatchBoundary) {
    MgpuDevice10* device = Build();
    FillCallbackHooks(device, &args_);
    auto amortized = reinterpret_cast<PFND3D11DDI_PERFORM_AMORTIZED_PROCESSING_CB>(device->HookedCoreLayerCallbacks[34]);
    const D3D10DDI_HRTCORELAYER gpu0{static_cast<HANDLE>(device)};
    // Without a worker the hook calls the runtime straight away and passes its TRUE back. With a
    // worker it answers FALSE, because the call has been put off.
    EXPECT_TRUE(amortized(gpu0));
    EXPECT_EQ(Recorder::runtime.size(), 1u);

    // The fake pointer only has to be non-null, since its presence is what the hook tests. Nothing
    // on this path may use it as a thread object.
    device->EpMtQueue = reinterpret_cast<MtWorkerThread*>(0x8);  // present, never run here
    // Requests from five different threads are merged. Each thread is joined before the next
    // starts, and the runtime must still have seen just the one direct call from before.
    for (int i = 0; i < 5; ++i) std::thread([&] { EXPECT_FALSE(amortized(gpu0)); }).join();
    EXPECT_EQ(Recorder::runtime.size(), 1u);
    // The first idle callback takes the pending request and makes the single runtime call. The
    // repeat and the other worker's callback find nothing left, so the total is 2 and not 4.
    EpMtIdleCallback(device);
    EpMtIdleCallback(device);
    GpuMtIdleCallback(device);
    ASSERT_EQ(Recorder::runtime.size(), 2u);
    EXPECT_EQ(Recorder::runtime[1].index, 34u);
    EXPECT_EQ(Recorder::runtime[1].handle, reinterpret_cast<void*>(0xC000));
    // The fake worker is removed before TearDown, which would otherwise find a device that claims
    // to have a running thread.
    device->EpMtQueue = nullptr;
}

}  // namespace
}  // namespace tdn

namespace tdn {
namespace {

// The indices of the null entries of a table.
std::vector<UINT> NullEntries(void* const* table, UINT count) {
    std::vector<UINT> out;
    for (UINT k = 0; k < count; ++k) {
        if (!table[k]) out.push_back(k);
    }
    return out;
}

// The indices 0 to n - 1, and an empty list for 0, which stands for a table with nothing cleared.
std::vector<UINT> Upto(UINT n) {
    std::vector<UINT> out;
    for (UINT k = 0; k < n; ++k) out.push_back(k);
    return out;
}

}

// GPU 1's vendor driver offers nothing; GPU 0 offers everything. Only an active GPU made with
// the runtime's own interface takes entries out, and only over the entries the runtime holds.
TEST_F(VendorDevicesTest, PruningClearsWhatAnActiveGpuOfTheSameInterfaceLacks) {
    // The version matters for single entries: at 0xA0001, version 0 clears 7 DXGI entries and
    // 0x1779 clears 8. A GPU 1 at 0xB0020 under a 0xB0023 runtime clears no leading entries, nor
    // does one outside the active mask. Even so, DXGI entries 9 and 10 go in both rows unless word
    // 49 is 1.
    const struct {
        UINT iface, version;
        UINT gpu1Interface;  // 0: the runtime's
        UINT activeMask, word49;
        UINT deviceCleared, dxgiCleared;  // leading entries cleared
        bool offerReclaimCleared;         // DXGI 9 and 10 null afterwards
    } cases[] = {
        {0xA0001, 0, 0, 0x3, 0, 101, 7, false},      {0xA0001, 0x1779, 0, 0x3, 0, 101, 8, false},
        {0xB0009, 9, 0, 0x3, 0, 103, 8, false},      {0xB000E, 0, 0, 0x3, 0, 150, 15, true},
        {0xB0010, 0, 0, 0x3, 0, 164, 18, true},      {0xB0020, 0, 0, 0x3, 0, 168, 21, true},
        {0xB0022, 0, 0, 0x3, 0, 170, 22, true},      {0xB0023, 0x50000, 0, 0x3, 0, 174, 22, true},
        {0xB0027, 0, 0, 0x3, 0, 174, 22, true},      {0xB0023, 0, 0xB0020, 0x3, 0, 0, 0, true},
        {0xB0023, 0, 0, 0x1, 0, 0, 0, true},         {0xB0023, 0, 0xB0020, 0x3, 1, 0, 0, false},
        {0xB0010, 0, 0, 0x3, 1, 164, 18, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.iface << " " << c.version << " " << c.gpu1Interface << " "
                                        << c.activeMask << " " << c.word49);
        SetWord(49, c.word49);
        MgpuDevice10* device = Build();
        // Build's mask and interfaces are overwritten, because these two decide whether GPU 1's
        // empty tables are compared at all.
        device->ActiveGpuMask = c.activeMask;
        device->GpuDdiInterface[0] = c.iface;
        device->GpuDdiInterface[1] = c.gpu1Interface ? c.gpu1Interface : c.iface;
        // GPU 0's entries are set to any non-null address. Pruning looks at whether an entry is
        // present and does not call it.
        for (void*& e : device->GpuDeviceFuncs[0]) e = &Recorder::adapterTags[0];
        for (void*& e : device->GpuDxgiFuncs[0]) e = &Recorder::adapterTags[0];
        void* runtimeDevice[kDeviceFuncEntries];
        void* runtimeDxgi[kDxgiFuncEntries];
        // The runtime's tables start completely filled, so each null found afterwards was written
        // by PruneDeviceFuncs.
        for (void*& e : runtimeDevice) e = &Recorder::adapterTags[3];
        for (void*& e : runtimeDxgi) e = &Recorder::adapterTags[3];
        args_.Interface = c.iface;
        args_.Version = c.version;
        args_.pDeviceFuncs = reinterpret_cast<D3D10DDI_DEVICEFUNCS*>(runtimeDevice);
        args_.DXGIBaseDDI.pDXGIDDIBaseFunctions = reinterpret_cast<DXGI_DDI_BASE_FUNCTIONS*>(runtimeDxgi);
        PruneDeviceFuncs(device, &args_);
        EXPECT_EQ(NullEntries(runtimeDevice, kDeviceFuncEntries), Upto(c.deviceCleared));
        std::vector<UINT> dxgi = Upto(c.dxgiCleared);
        // In the rows where no leading entries are cleared, 9 and 10 are the whole expected list.
        // In rows that clear 15 or more they already lie inside the leading range, so nothing is
        // added.
        if (c.offerReclaimCleared && c.dxgiCleared <= 9) dxgi = {9, 10};
        EXPECT_EQ(NullEntries(runtimeDxgi, kDxgiFuncEntries), dxgi);
        TearDown();
        device_ = nullptr;
    }
    // The last row leaves word 49 at 1; it is put back so that the value does not reach other
    // tests.
    SetWord(49, 0);
}

// Offer and reclaim need the runtime's two kernel-thunk entries and both DXGI entries on every
// GPU; a GPU opened on first use has an empty table yet.
TEST_F(VendorDevicesTest, OfferAndReclaimNeedTheRuntimeAndEveryGpu) {
    const struct {
        bool runtimeOffer, runtimeReclaim;
        bool gpu1Offer, gpu1Reclaim;
        UINT answer;
    } cases[] = {
        {true, true, true, true, 1},  {false, true, true, true, 0}, {true, false, true, true, 0},
        {true, true, false, true, 0}, {true, true, true, false, 0}, {true, true, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.runtimeOffer << c.runtimeReclaim << c.gpu1Offer << c.gpu1Reclaim);
        // The kernel-thunk table belongs to the fixture and a previous case may have nulled 22 or
        // 23, so it is refilled before this case removes its own entries.
        FillRuntimeTable<0>(kt_, std::make_index_sequence<65>());
        if (!c.runtimeOffer) kt_[22] = nullptr;
        if (!c.runtimeReclaim) kt_[23] = nullptr;
        MgpuDevice10* device = Build();
        // GPU 0 has both entries in all cases. GPU 1 starts from an empty table and gets just the
        // ones the row names, so a 0 in the last three rows comes from GPU 1 alone.
        device->GpuDxgiFuncs[0][9] = device->GpuDxgiFuncs[0][10] = &Recorder::adapterTags[0];
        if (c.gpu1Offer) device->GpuDxgiFuncs[1][9] = &Recorder::adapterTags[1];
        if (c.gpu1Reclaim) device->GpuDxgiFuncs[1][10] = &Recorder::adapterTags[1];
        EXPECT_EQ(AllGpusOfferReclaim(device), c.answer);
        TearDown();
        device_ = nullptr;
    }
}

}

namespace tdn {
namespace {

// A set whose every member is a distinct tag, so a filled slot tells which member it got.
struct TaggedSet {
    // One byte per member is enough, because only the addresses are compared. The entries are not
    // functions and must not be called.
    BYTE device[kDeviceMemberCount], dxgi[kDxgiMemberCount], video[kVideoMemberCount];
    BYTE extension[kDeviceExtensionEntries], retrieve;
    EntrySet10 set = {};
    TaggedSet() {
        UINT count = 0;
        const DeviceSlotRow* rows = DeviceSlotRows(&count);
        // set.Device is indexed by row, while the tag is chosen by the row's member. Rows that
        // share a member get the same address, so DestroyView compares equal in slot 63 at 0xA0001
        // and in slot 138 at 0xB000A.
        for (UINT i = 0; i < count; ++i) set.Device[i] = &device[UINT(rows[i].Member)];
        for (UINT i = 0; i < kDxgiMemberCount; ++i) set.Dxgi[i] = &dxgi[i];
        for (UINT i = 0; i < kVideoMemberCount; ++i) set.Video[i] = &video[i];
        for (UINT i = 0; i < kDeviceExtensionEntries; ++i) set.Extension[i] = &extension[i];
        // A real function with a recognisable answer, because the mode switch test calls this
        // entry and expects the 7.
        set.SwitchGpuMode = [](MgpuDevice10*, UINT) -> UINT { return 7; };
        set.RetrieveSubObject = reinterpret_cast<PFND3D10DDI_RETRIEVESUBOBJECT>(&retrieve);
    }
    // As a set without the map-based constant-buffer update.
    void DropViaMap() {
        // Only the rows marked ViaMap are nulled. The ordinary rows for the same slot stay, so the
        // filler has a member to fall back on.
        UINT count = 0;
        const DeviceSlotRow* rows = DeviceSlotRows(&count);
        for (UINT i = 0; i < count; ++i) {
            if (rows[i].Kind == DeviceRowKind::ViaMap) set.Device[i] = nullptr;
        }
    }
    void* Of(DeviceMember m) { return &device[UINT(m)]; }
    void* Of(DxgiMember m) { return &dxgi[UINT(m)]; }
    void* Of(VideoMember m) { return &video[UINT(m)]; }
};


}

// Every interface writes its table whole and nothing past it; a slot written under several
// gates holds the member of the highest gate passed.
TEST_F(VendorDevicesTest, TheDeviceTableFollowsTheInterfaceGates) {
    using M = DeviceMember;
    // Only a few telling slots are listed. Slot 48 holds Flush11_1 at 0xB000F and 0xB0010, becomes
    // FlushWDDM2_0 at 0xB0020 and keeps that member up to 0xB0027. Slot 74 moves from
    // CreateBlendState through the 10_1 form to the 11_1 form.
    const struct {
        UINT ddi, written;
        std::vector<std::pair<UINT, M>> slots;
    } cases[] = {
        {0xA0001, 101, {{0, M::DefaultConstantBufferUpdateSubresourceUP}, {30, M::SetRenderTargets},
                        {74, M::CreateBlendState}, {8, M::ResourceMap}, {63, M::DestroyView}}},
        {0xA0002, 103, {{74, M::CreateBlendState10_1}, {62, M::CreateShaderResourceView}, {30, M::SetRenderTargets}}},
        {0xB000A, 150, {{30, M::SetRenderTargets11}, {58, M::CreateResource11}, {138, M::DestroyView},
                        {118, M::CalcPrivateDeferredContextSize}, {121, M::CalcPrivateObjectSize}}},
        {0xB000F, 155, {{0, M::ResourceUpdateSubresourceUP11_1}, {48, M::Flush11_1}, {74, M::CreateBlendState11_1},
                        {152, M::ResourceMap}, {96, M::CheckMultisampleQualityLevels}}},
        {0xB0010, 164, {{96, M::CheckMultisampleQualityLevelsWDDM1_3}, {48, M::Flush11_1}}},
        {0xB0020, 168, {{48, M::FlushWDDM2_0}, {62, M::CreateShaderResourceViewWDDM2_0},
                        {80, M::CreateRasterizerStateWDDM2_0}, {167, M::DeviceFunc167}}},
        {0xB0022, 170, {{169, M::DeviceFunc169}}},
        {0xB0023, 174, {{170, M::CalcPrivateObjectSize}, {173, M::SetShaderCacheSession}, {55, M::RelocateDeviceFuncs}}},
        {0xB0027, 176, {{174, M::DeviceFunc174}, {175, M::DeviceFunc175}, {48, M::FlushWDDM2_0}}},
    };
    TaggedSet tagged;  // a set without the map-based update, as on the calling thread
    tagged.DropViaMap();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ddi);
        MgpuDevice10* device = Build(c.ddi);
        RuntimeTables rt;
        rt.FillFrom(device, &args_, c.ddi, tagged.set);
        // The written count catches both errors at once: a smaller number means a slot was left as
        // the runtime gave it, a larger one means the filler wrote past the table that this
        // interface has.
        EXPECT_EQ(rt.DeviceWritten(), c.written);
        for (const auto& [slot, member] : c.slots) EXPECT_EQ(rt.device[slot], tagged.Of(member)) << slot;
        // The sub-object entry follows the same gate in every row: it is filled from 0xB000F on
        // and left null below.
        EXPECT_EQ(rt.retrieve != nullptr, c.ddi >= 0xB000F);
        TearDown();
        device_ = nullptr;
    }
}

// Slot 0 takes the map-based constant-buffer update only from a set that offers it and only
// while settings word 161 is set.
TEST_F(VendorDevicesTest, TheConstantBufferUpdateGoesThroughMapOnlyWhenOfferedAndSet) {
    using M = DeviceMember;
    // Both conditions are tested apart: word 161 off with a set that offers the update, and word
    // 161 on with a set that does not. Either one alone gives the ordinary member, and the
    // interface decides between the plain and the 11_1 form.
    const struct {
        UINT ddi, word161;
        bool offered;
        M slot0;
    } cases[] = {
        {0xA0001, 1, true, M::DefaultConstantBufferUpdateSubresourceUPViaMap},
        {0xA0001, 0, true, M::DefaultConstantBufferUpdateSubresourceUP},
        {0xA0001, 1, false, M::DefaultConstantBufferUpdateSubresourceUP},
        {0xB0023, 1, true, M::DefaultConstantBufferUpdateSubresourceUPViaMap11_1},
        {0xB0023, 0, true, M::ResourceUpdateSubresourceUP11_1},
        {0xB0023, 1, false, M::ResourceUpdateSubresourceUP11_1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ddi << " " << c.word161 << " " << c.offered);
        SetWord(161, c.word161);
        // Built anew for each case, because DropViaMap cannot be undone on a set.
        TaggedSet tagged;
        if (!c.offered) tagged.DropViaMap();
        MgpuDevice10* device = Build(c.ddi);
        RuntimeTables rt;
        args_.Interface = c.ddi;
        args_.pDeviceFuncs = reinterpret_cast<D3D10DDI_DEVICEFUNCS*>(rt.device);
        FillDeviceFuncs(device, &args_, tagged.set);
        EXPECT_EQ(rt.device[0], tagged.Of(c.slot0));
        TearDown();
        device_ = nullptr;
    }
    SetWord(161, 1);
}

// The DXGI table reads the runtime's interface and version as given.
TEST_F(VendorDevicesTest, TheDxgiTableFollowsTheRuntimesInterfaceAndVersion) {
    using D = DxgiMember;
    // The written list includes slots set to null: with no GPU offering them, entries 9 and 10 at
    // 0xB000E are written but empty, which D::Count stands for. Entry 7 depends on the version, as
    // 0x1778 against 0x1779 shows, and entries 13 and 15 are left alone. For 0xB0023 the two
    // versions write the same slots but give 16 and 20 different members.
    const struct {
        UINT iface, version;
        bool offerReclaim;  // the GPUs' tables have entries 9 and 10
        std::vector<UINT> written;
        std::vector<std::pair<UINT, D>> slots;
    } cases[] = {
        {0xA0001, 0x1778, true, {0, 1, 2, 3, 4, 5, 6}, {{6, D::Blt}}},
        {0xA0001, 0x1779, true, {0, 1, 2, 3, 4, 5, 6, 7}, {{7, D::ResolveSharedResource}}},
        {0xB0009, 9, true, {0, 1, 2, 3, 4, 5, 6, 7}, {}},
        {0xB000E, 0, true, {0, 1, 2, 3, 4, 5, 6, 8, 9, 10}, {{9, D::OfferResources}, {10, D::ReclaimResources}}},
        {0xB000E, 9, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {{9, D(UINT(D::Count))}, {8, D::Blt1}}},
        {0xB0010, 9, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16, 17}, {{16, D::Present1}}},
        {0xB0020, 9, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16, 17, 18, 19, 20},
         {{20, D::PresentMultiplaneOverlay1}}},
        {0xB0022, 9, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16, 17, 18, 19, 20, 21},
         {{9, D::OfferResources1}, {21, D::ReclaimResources1}, {10, D::ReclaimResources}}},
        {0xB0023, 0x40009, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16, 17, 18, 19, 20, 21},
         {{16, D::Present1}, {20, D::PresentMultiplaneOverlay1}}},
        {0xB0023, 0x50009, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16, 17, 18, 19, 20, 21},
         {{16, D::Present1WDDM2_2}, {20, D::PresentMultiplaneOverlay1WDDM2_2}}},
    };
    TaggedSet tagged;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.iface << " " << c.version << " " << c.offerReclaim);
        // The device stays at 0xA0001 in all rows, so the growing table can only come from the
        // interface and version in the arguments.
        MgpuDevice10* device = Build(0xA0001);
        // The row's flag is part of the loop condition: when it is false the loop does not run,
        // and the GPUs' tables stay empty.
        for (UINT g = 0; g < 2 && c.offerReclaim; ++g) {
            device->GpuDxgiFuncs[g][9] = device->GpuDxgiFuncs[g][10] = &Recorder::adapterTags[g];
        }
        RuntimeTables rt;
        args_.Interface = c.iface;
        args_.Version = c.version;
        args_.DXGIBaseDDI.pDXGIDDIBaseFunctions = reinterpret_cast<DXGI_DDI_BASE_FUNCTIONS*>(rt.dxgi);
        FillDeviceFuncs(device, &args_, tagged.set);
        EXPECT_EQ(rt.DxgiWritten(), c.written);
        for (const auto& [slot, member] : c.slots) {
            // D::Count is not a real member and has no tag, so it is checked as null before Of()
            // could index past the array.
            EXPECT_EQ(rt.dxgi[slot], member == D::Count ? nullptr : tagged.Of(member)) << slot;
        }
        TearDown();
        device_ = nullptr;
    }
}

// The extension table and the mode switch keep the set; entry 64 stays empty.
TEST_F(VendorDevicesTest, TheExtensionTableAndModeSwitchComeFromTheSet) {
    const TaggedSet tagged;
    MgpuDevice10* device = Build(0xB0023);
    FillDeviceFuncs(device, &args_, tagged.set);
    for (UINT k = 0; k < kDeviceExtensionEntries; ++k) {
        // The tagged set does offer an entry 64, so the null shows that the filler leaves that one
        // out on purpose and does not merely copy a gap.
        EXPECT_EQ(device->DeviceExtensionTable[k], k == 64 ? nullptr : tagged.set.Extension[k]) << k;
    }
    ASSERT_NE(device->SwitchGpuMode, nullptr);
    EXPECT_EQ(device->SwitchGpuMode(device, 0), 7u);
}

// The video table by DdiInterface: three slots change form after 0xB0024; the nop and failing
// stubs serve 91-95.
TEST_F(VendorDevicesTest, TheVideoTableFollowsTheInterfaceGates) {
    using V = VideoMember;
    // The table grows with the interface: 81 slots at 0xB000F, 94 at 0xB0020, 96 at 0xB0024 and
    // all 97 at 0xB0025. Slots 11, 65 and 83 are the three that take a WDDM2_4 member in the last
    // row.
    const struct {
        UINT ddi;
        std::vector<UINT> unwritten;  // of the 97 slots
        std::vector<std::pair<UINT, V>> slots;
    } cases[] = {
        {0xB000F, {81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96},
         {{11, V::VideoDecoderBeginFrame}, {65, V::NegotiateCryptoSessionKeyExchange},
                             {7, V::CalcPrivateVideoDecoderSize}, {50, V::DestroyVideoDecoderOutputView}, {80, V::GetCaptureHandle}}},
        {0xB0020, {94, 95, 96}, {{83, V::VideoFunc83}, {92, V::FailStub}, {91, V::Nop}, {11, V::VideoDecoderBeginFrame}}},
        {0xB0024, {96}, {{83, V::VideoFunc83}, {95, V::Nop}, {65, V::NegotiateCryptoSessionKeyExchange}}},
        {0xB0025, {}, {{11, V::VideoDecoderBeginFrameWDDM2_4}, {65, V::NegotiateCryptoSessionKeyExchangeWDDM2_4},
                       {83, V::VideoFunc83WDDM2_4}, {96, V::VideoFunc96}, {71, V::CalcPrivateAuthenticatedChannelSize}}},
    };
    TaggedSet tagged;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ddi);
        MgpuDevice10* device = Build(c.ddi);
        void* table[kVideoFuncEntries];
        // A sentinel is used in place of null so that a slot the filler sets to null still counts
        // as written.
        for (void*& e : table) e = &RuntimeTables::sentinel;
        FillVideoFuncs(device, reinterpret_cast<D3D11_1DDI_VIDEODEVICEFUNCS*>(table), tagged.set);
        std::vector<UINT> unwritten;
        for (UINT k = 0; k < kVideoFuncEntries; ++k) {
            if (table[k] == &RuntimeTables::sentinel) unwritten.push_back(k);
        }
        EXPECT_EQ(unwritten, c.unwritten);
        for (const auto& [slot, member] : c.slots) EXPECT_EQ(table[slot], tagged.Of(member)) << slot;
        TearDown();
        device_ = nullptr;
    }
}

// The shared stubs answer in the signature of the slot they serve; the locked nop waits for
// DeviceLock and leaves it free.
TEST_F(VendorDevicesTest, SharedStubsAnswerAndTheLockedNopTakesTheDeviceLock) {
    MgpuDevice10* device = Build();
    const D3D10DDI_HDEVICE h = {device};
    // The private size is 8 bytes even with a null description, so this stub does not read its
    // second argument.
    EXPECT_EQ(EntryStub10<PFND3D10DDI_CALCPRIVATERESOURCESIZE>::CalcPrivateObjectSize(h, nullptr), 8u);
    EXPECT_EQ(EntryStub10<PFND3D11DDI_RECYCLECREATEDEFERREDCONTEXT>::Fail(h, nullptr), E_FAIL);
    EXPECT_EQ(EntryStub10<PFND3D11DDI_RECYCLECREATECOMMANDLIST>::Nop(h, nullptr, {}, {}), S_OK);

    // The flags order the threads: held makes sure the lock is owned before the caller starts,
    // release lets the holder go, and done shows that the stub has returned.
    std::atomic<bool> held{false}, release{false}, done{false};
    std::thread holder([&] {
        EnterCriticalSection(&device->DeviceLock);
        held = true;
        while (!release) std::this_thread::yield();
        // A critical section has to be left by the thread that entered it, so the holder waits for
        // release and unlocks itself.
        LeaveCriticalSection(&device->DeviceLock);
    });
    while (!held) std::this_thread::yield();
    std::thread caller([&] {
        EntryStub10<PFND3D10DDI_SETTEXTFILTERSIZE>::LockUnlock(h, 4, 4);
        done = true;
    });
    // Gives the caller time to reach the lock. If it starts late, done is simply still false, so
    // the check below cannot fail through timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    // Must come before the joins: the holder spins until release is set, and the caller cannot
    // return until the holder has left the lock.
    release = true;
    holder.join();
    caller.join();
    EXPECT_TRUE(done);
    // This thread has not entered the lock itself, so success means that neither the holder nor
    // the stub still owns it. The successful try takes the lock, hence the leave that follows.
    EXPECT_TRUE(TryEnterCriticalSection(&device->DeviceLock));
    LeaveCriticalSection(&device->DeviceLock);
}

// The EpMt sets' waiting stubs return only after the worker ran what was queued before them,
// also what still sits in the open batch.
TEST_F(VendorDevicesTest, EpMtWaitIdleReturnsAfterTheQueuedCommandsRan) {
    MgpuDevice10* device = Build();
    const D3D10DDI_HDEVICE h = {device};
    EpMtStub10<PFND3D11DDI_ABANDONCOMMANDLIST>::WaitIdle(h);  // no worker: returns at once
    // Static because the handler below must convert to a plain function pointer, which a lambda
    // with captures cannot do. It keeps its value between passes and is therefore reset in the
    // loop.
    static std::atomic<UINT> ran;
    const MtCommandHandler slow = [](void*, MtCommand*) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ran.fetch_add(1);
    };
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked);
        ran = 0;
        MtWorkerThread* worker = MtWorkerThread::Create(4, 4096, 0, nullptr, nullptr, 1000, 10);
        ASSERT_NE(worker, nullptr);
        device->EpMtQueue = worker;
        // The first command is handed over by FlushBatch, while the second stays in the open
        // batch. A wait that covered only flushed batches would return with ran at 1, or would
        // miss the second command's 10 ms sleep.
        ASSERT_NE(worker->AllocCommand(slow, 16), nullptr);
        worker->FlushBatch();
        ASSERT_NE(worker->AllocCommand(slow, 16), nullptr);
        if (locked) {
            EpMtStub10<PFND3D10DDI_SETTEXTFILTERSIZE>::LockedWaitIdle(h, 1, 1);
            EXPECT_TRUE(TryEnterCriticalSection(&device->DeviceLock));
            LeaveCriticalSection(&device->DeviceLock);
        } else {
            EpMtStub10<PFND3D10DDI_SETTEXTFILTERSIZE>::WaitIdle(h, 1, 1);
        }
        // Read straight after the stub returns, with no further waiting, so 2 means the stub
        // itself waited for both commands.
        EXPECT_EQ(ran.load(), 2u);
        // Detached before it is destroyed, so the device does not hold a pointer to a worker that
        // is gone when TearDown runs.
        device->EpMtQueue = nullptr;
        MtWorkerThread::Destroy(worker);
    }
}

}

namespace tdn {
namespace {

// Both calling-thread sets leave no slot inside the gates null or as the runtime gave it.
TEST_F(VendorDevicesTest, TheDirectAndLockedSetsFillEverySlotInsideTheGates) {
    const struct {
        UINT ddi, written;
    } cases[] = {{0xA0001, 101}, {0xA0002, 103}, {0xB000A, 150}, {0xB000F, 155},
                 {0xB0010, 164}, {0xB0020, 168}, {0xB0023, 174}, {0xB0027, 176}};
    // The direct and the locked set must pass the same table of counts, since they differ in how
    // they call and not in which slots they cover.
    for (const EntrySet10* set : {&DirectDdi10::Set(), &LockedDdi10::Set()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << set->Name << " " << std::hex << c.ddi);
            MgpuDevice10* device = Build(c.ddi);
            RuntimeTables rt;
            rt.FillFrom(device, &args_, c.ddi, *set);
            EXPECT_EQ(rt.DeviceWritten(), c.written);
            // Checked separately from the count, because a slot that was overwritten with null
            // would also count as written.
            for (UINT k = 0; k < c.written; ++k) EXPECT_NE(rt.device[k], nullptr) << k;
            for (UINT k : rt.DxgiWritten()) {
                // The devices here have empty GPU tables, so entries 9 and 10 may rightly be null.
                if (k != 9 && k != 10) {  // offer/reclaim follow the GPUs
                    EXPECT_NE(rt.dxgi[k], nullptr) << k;
                }
            }
            EXPECT_EQ(rt.retrieve != nullptr, c.ddi >= 0xB000F);
            TearDown();
            device_ = nullptr;
        }
    }
}

// A member not served yet answers E_NOTIMPL naming its set and member: an HRESULT entry as its
// answer, any other through the runtime's error callback; the locked form under DeviceLock.
TEST_F(VendorDevicesTest, PlaceholdersReportNotImplementedNamingTheirSlot) {
    for (const EntrySet10* set : {&DirectDdi10::Set(), &LockedDdi10::Set()}) {
        SCOPED_TRACE(set->Name);
        MgpuDevice10* device = Build(0xB0023);
        RuntimeTables rt;
        rt.FillFrom(device, &args_, 0xB0023, *set);
        const D3D10DDI_HDEVICE h{device};
        const std::string family = set->Name;

        Recorder::runtime.clear();
        // This entry returns void, so the placeholder has no result to give and has to report
        // E_NOTIMPL through the runtime's core-layer error callback.
        reinterpret_cast<PFND3D11DDI_COMMANDLISTEXECUTE>(rt.device[105])(h, D3D11DDI_HCOMMANDLIST{});
        ASSERT_EQ(Recorder::runtime.size(), 1u);
        EXPECT_EQ(Recorder::runtime[0].table, 1u);  // the error callback
        EXPECT_EQ(HRESULT(reinterpret_cast<INT_PTR>(Recorder::runtime[0].arg)), E_NOTIMPL);
        EXPECT_EQ(std::string(LastMissingEntry10()), family + "::CommandListExecute");

        Recorder::runtime.clear();
        constexpr UINT kRecycleCreateCommandList = 147;
        EXPECT_EQ(reinterpret_cast<PFND3D11DDI_RECYCLECREATECOMMANDLIST>(rt.device[kRecycleCreateCommandList])(
                      h, nullptr, D3D11DDI_HCOMMANDLIST{}, D3D11DDI_HRTCOMMANDLIST{}),
                  E_NOTIMPL);
        // An HRESULT entry hands the error to its caller as the return value. Reporting it through
        // the callback as well would announce the same failure twice.
        EXPECT_TRUE(Recorder::runtime.empty());
        EXPECT_EQ(std::string(LastMissingEntry10()), family + "::RecycleCreateCommandList");

        // Served: the WDDM 2.2 Present1 of a record without a device presents nothing.
        DXGI_DDI_ARG_PRESENT1 present = {};
        // Turns the member's byte offset into a slot index by dividing by the pointer size, so the
        // test follows the structure and not a written-out number.
        constexpr UINT kPresent1 = UINT(offsetof(DXGI1_3_DDI_BASE_FUNCTIONS, pfnPresent1) / sizeof(void*));
        EXPECT_EQ(reinterpret_cast<PFNDDXGIDDI_PRESENT1>(rt.dxgi[kPresent1])(&present), S_OK);
        // The name is unchanged from the call before, which shows that Present1 did not go through
        // a placeholder.
        EXPECT_EQ(std::string(LastMissingEntry10()), family + "::RecycleCreateCommandList");
        // Slot 21 is ReclaimResources1. With a null argument it must answer E_FAIL, not E_NOTIMPL,
        // and must not read through the pointer.
        EXPECT_EQ(reinterpret_cast<PFNDDXGIDDI_RECLAIMRESOURCES1>(rt.dxgi[21])(nullptr), E_FAIL);
        EXPECT_EQ(reinterpret_cast<PFND3D10DDI_CALCPRIVATERESOURCESIZE>(rt.device[56])(h, nullptr), sizeof(void*));
        EXPECT_TRUE(TryEnterCriticalSection(&device->DeviceLock));  // left free
        LeaveCriticalSection(&device->DeviceLock);
        TearDown();
        device_ = nullptr;
    }
}

// DestroyDevice through the filled slot ends the device: every GPU's vendor device goes and
// the state blocks are freed (the leak check holds the rest).
TEST_F(VendorDevicesTest, DestroyDeviceTearsTheDeviceDown) {
    for (const EntrySet10* set : {&DirectDdi10::Set(), &LockedDdi10::Set()}) {
        SCOPED_TRACE(set->Name);
        // The destroyed list is emptied at the start of a pass and the created list at the end, so
        // index g names the same GPU in both lists when they are compared.
        Recorder::destroyed.clear();
        MgpuDevice10* device = Build(0xB0023);
        ASSERT_EQ(CreateGpuDevices(device, &args_), S_OK);
        // DestroyDevice has to free the state blocks too, so one is made here to give the teardown
        // something to release.
        ASSERT_TRUE(CreateFirstStateBlock(device));
        RuntimeTables rt;
        args_.pDeviceFuncs = reinterpret_cast<D3D10DDI_DEVICEFUNCS*>(rt.device);
        // Only the device table is needed to reach the destroy entry, and FillDeviceFuncs must
        // cope with having no DXGI table to fill.
        args_.DXGIBaseDDI.pDXGIDDIBaseFunctions = nullptr;
        FillDeviceFuncs(device, &args_, *set);
        // Slot 99 is called as the runtime would call it. From here on the device must not be
        // used, and the test compares only what the recorder kept.
        reinterpret_cast<PFND3D10DDI_DESTROYDEVICE>(rt.device[99])(D3D10DDI_HDEVICE{device});
        device_ = nullptr;  // the destructor ran; the memory stays the runtime's
        ASSERT_EQ(Recorder::destroyed.size(), 2u);
        for (UINT g = 0; g < 2; ++g) EXPECT_EQ(Recorder::destroyed[g], Recorder::creates[g].args.hDrvDevice.pDrvPrivate);
        Recorder::creates.clear();
    }
}

}  // namespace
}  // namespace tdn
