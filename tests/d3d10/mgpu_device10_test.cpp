// The Direct3D 10/11 device in the runtime's device memory: construction through the adapter's
// CreateDevice, the first state block, the small members and the error path.
#include "d3d10/mgpu_device10.h"

#include "d3d10/format_translator.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace tdn {
namespace {

// The runtime's device memory: 8-aligned, pattern-filled so that what the device writes shows.
struct DeviceMemory {
    // The fill covers the tail as well as the device area, so any byte that no longer reads 0xCD
    // was written by the code under test.
    DeviceMemory() { std::memset(bytes, 0xCD, sizeof bytes); }
    // The 16 bytes past kMgpuDevice10Size act as a guard zone behind the device. The 16-byte
    // alignment of the start makes an added offset of 1, 2 or 4 truly misaligned.
    alignas(16) BYTE bytes[kMgpuDevice10Size + 16];
};

class Device10Test : public ::testing::Test {
protected:
    // Injected allocation failures are cleared first, so a test that stopped early cannot make the
    // device's own teardown run under them. The destructor gets 0 because the memory is a member
    // of the fixture, not a heap block to be freed. Tests that go through CreateDevice leave
    // device_ null and skip this step.
    void TearDown() override {
        tdnwin32::ClearFailures();
        if (device_) device_->DeletingDestructor(0);
    }
    // Zeroes only the device area, leaving the guard bytes at 0xCD, then constructs in place. Call
    // it once per test: a second call would overwrite a live device without destroying it.
    MgpuDevice10* Construct(UINT gpus = 2) {
        std::memset(memory_.bytes, 0, kMgpuDevice10Size);
        device_ = new (memory_.bytes) MgpuDevice10(&adapter_, gpus);
        return device_;
    }

    MgpuAdapter10 adapter_;
    DeviceMemory memory_;
    MgpuDevice10* device_ = nullptr;
};

// The runtime's core-layer error callback, counted.
struct ErrorCalls {
    // The callback is a plain function with no pointer to the test, so its record has to be
    // static. It outlives each test and must be cleared before counting.
    static inline std::vector<std::pair<void*, HRESULT>> calls;
    static void APIENTRY SetError(D3D10DDI_HRTCORELAYER layer, HRESULT hr) { calls.emplace_back(layer.handle, hr); }
};

TEST_F(Device10Test, CreateDeviceRefusesMissingOrMisalignedMemoryWithoutWritingIt) {
    D3DDDI_DEVICECALLBACKS kt = {};
    // Each of these offsets breaks the 8-byte alignment in a different low address bit.
    for (UINT_PTR offset : {UINT_PTR(1), UINT_PTR(2), UINT_PTR(4)}) {
        D3D10DDIARG_CREATEDEVICE args = {};
        args.pKTCallbacks = &kt;
        args.hDrvDevice.pDrvPrivate = memory_.bytes + offset;
        EXPECT_EQ(MgpuAdapter10::CreateDevice(D3D10DDI_HADAPTER{&adapter_}, &args), E_FAIL) << offset;
        // ASSERT stops at the first changed byte instead of reporting thousands of them.
        for (SIZE_T i = 0; i < sizeof memory_.bytes; ++i) ASSERT_EQ(memory_.bytes[i], 0xCD) << offset << " byte " << i;
    }
    // Value-initialised arguments carry a null pDrvPrivate, which gives E_FAIL like misaligned
    // memory; only a null argument pointer gives E_INVALIDARG.
    D3D10DDIARG_CREATEDEVICE args = {};
    EXPECT_EQ(MgpuAdapter10::CreateDevice(D3D10DDI_HADAPTER{&adapter_}, &args), E_FAIL);
    EXPECT_EQ(MgpuAdapter10::CreateDevice(D3D10DDI_HADAPTER{&adapter_}, nullptr), E_INVALIDARG);
}

// A device whose initialisation does not complete is not handed out: CreateDevice keeps the
// runtime's escape callback, tears the device down (ASan: nothing leaks, nothing past the
// device memory is written) and fails.
TEST_F(Device10Test, AFailedInitialisationUndoesTheDeviceAndFails) {
    D3DDDI_DEVICECALLBACKS kt = {};
    // The value is just a recognisable marker for the comparison below, not a callable address.
    kt.pfnEscapeCb = reinterpret_cast<PFND3DDDI_ESCAPECB>(0x1234);
    D3D10DDIARG_CREATEDEVICE args = {};
    args.pKTCallbacks = &kt;
    args.hDrvDevice.pDrvPrivate = memory_.bytes;
    EXPECT_EQ(MgpuAdapter10::CreateDevice(D3D10DDI_HADAPTER{&adapter_}, &args), E_FAIL);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(adapter_.RuntimeEscapeCb), 0x1234u);
    for (SIZE_T i = kMgpuDevice10Size; i < sizeof memory_.bytes; ++i) ASSERT_EQ(memory_.bytes[i], 0xCD) << i;
}

TEST_F(Device10Test, TheFirstStateBlockHasSixStageRecordsAndIsCurrent) {
    MgpuDevice10* device = Construct();
    ASSERT_TRUE(CreateFirstStateBlock(device));
    MgpuStateBlock* block = device->CurrentStateBlock;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(device->StateBlocks.Head->Payload, block);
    EXPECT_EQ(device->StateBlocks.Head->Next, nullptr);
    for (UINT s = 0; s < kStateStages; ++s) {
        ASSERT_NE(block->Stages[s], nullptr) << s;
        EXPECT_EQ(block->Stages[s]->ConstantBufferCount, 0u);
    }
    // The compute record is the larger one (ASan: its last field lies inside its block).
    auto* compute = static_cast<MgpuComputeStageState*>(block->Stages[kStateStages - 1]);
    compute->UavCount = 7;
    // Reading the last array element touches the far end of the record, and its zero also shows
    // that the block starts out cleared.
    EXPECT_EQ(compute->UavInitialCounts[kStageUavs - 1], 0u);
    // From here on block and compute dangle, so only the device's own fields are checked.
    FreeStateBlocks(device);
    EXPECT_EQ(device->CurrentStateBlock, nullptr);
    EXPECT_EQ(device->StateBlocks.Head, nullptr);
}

// Any of the seven blocks (and the list node) failing leaves no block, none current and
// nothing allocated (ASan's leak check).
TEST_F(Device10Test, AStateBlockThatCannotBeMadeWholeLeavesNothing) {
    MgpuDevice10* device = Construct();
    for (unsigned skip = 0; skip < 8; ++skip) {
        // Lets skip allocations succeed and fails the next one: 0 fails the first and 7 the
        // eighth, which covers seven blocks plus the node. The same device is reused, so every
        // failed attempt must leave it fit for the next.
        tdnwin32::FailHeapAlloc(skip, 1);
        EXPECT_FALSE(CreateFirstStateBlock(device)) << skip;
        tdnwin32::ClearFailures();
        EXPECT_EQ(device->CurrentStateBlock, nullptr) << skip;
        EXPECT_EQ(device->StateBlocks.Head, nullptr) << skip;
    }
    // After eight failed attempts the same device can still build its block.
    EXPECT_TRUE(CreateFirstStateBlock(device));
    FreeStateBlocks(device);
}

TEST_F(Device10Test, TheFormatTranslatorBelongsToTheDeviceAndFailsWithoutMemory) {
    MgpuDevice10* device = Construct();
    auto* translator = static_cast<FormatTranslator10*>(device->CreateFormatTranslator());
    ASSERT_NE(translator, nullptr);
    EXPECT_EQ(translator->Device, device);
    EXPECT_EQ(translator->MapFormat(DxgiFormatToDdiFormat(DXGI_FORMAT(2))), 2u);
    translator->Destroy(1);
    // With nothing to skip, the very next allocation fails, and the result must be null.
    tdnwin32::FailHeapAlloc(0, 1);
    EXPECT_EQ(device->CreateFormatTranslator(), nullptr);
}

TEST_F(Device10Test, ExtensionStatesAreClearedByTheirFlagBits) {
    MgpuDevice10* device = Construct();
    device->ResetExtensionState(0xFu);  // nothing to clear yet
    UINT64 states[4] = {};
    device->ExtensionGpuState = states;
    // Bit k clears entry k: 0x5 has bits 0 and 2 set, so {1, 2, 3, 4} becomes {0, 2, 0, 4}. 0x30
    // has only bits 4 and 5, beyond the four entries, and changes nothing.
    const struct {
        UINT flags;
        UINT64 expected[4];
    } cases[] = {
        {0x0, {1, 2, 3, 4}}, {0xF, {0, 0, 0, 0}}, {0x5, {0, 2, 0, 4}}, {0xA, {1, 0, 3, 0}}, {0x30, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        // Refilled with nonzero values for each case, so zeros from the previous one cannot pass
        // as a result.
        for (UINT k = 0; k < 4; ++k) states[k] = k + 1;
        device->ResetExtensionState(c.flags);
        for (UINT k = 0; k < 4; ++k) EXPECT_EQ(states[k], c.expected[k]) << c.flags << " state " << k;
    }
    // The array lives on this stack frame, so the device must let go of it before teardown.
    device->ExtensionGpuState = nullptr;
}

TEST_F(Device10Test, SmallMembersAnswerFromTheirFields) {
    MgpuDevice10* device = Construct();
    EXPECT_FALSE(device->IsThreadingDisabled());
    device->CreateFlags = 0x3;
    EXPECT_TRUE(device->IsThreadingDisabled());
    EXPECT_FALSE(device->HasGpuMonitor());
    EXPECT_FALSE(device->IsDdiPacingActive());
    // A GPU that is neither open nor pending is not opened.
    device->PendingGpuMask = 0;
    device->GpuDeviceHandles[1] = 0;
    EXPECT_EQ(device->GetGpuDevice(1), 0u);
    device->GpuDeviceHandles[1] = 0x5000;
    EXPECT_EQ(device->GetGpuDevice(1), 0x5000u);
    EXPECT_EQ(device->GetGpuDevice(4), 0u);
    // The handle was made up; it is removed so that teardown does not find it.
    device->GpuDeviceHandles[1] = 0;

    // The version counts only when the flag is set: 0x3000 without it fails both checks. The
    // limits are inclusive, so 0x21FF fails where 0x2200 passes.
    const struct {
        UINT flags, version;
        BOOL at2200, at2400;
    } kmd[] = {
        {0, 0x3000, FALSE, FALSE},
        {kInfoFlagInterfaceVersion, 0x21FF, FALSE, FALSE},
        {kInfoFlagInterfaceVersion, 0x2200, TRUE, FALSE},
        {kInfoFlagInterfaceVersion, 0x2400, TRUE, TRUE},
    };
    // The adapter changes after the device was constructed, so the answers must come from its
    // current fields, not from a copy taken earlier.
    for (const auto& c : kmd) {
        adapter_.Info.Flags = c.flags;
        adapter_.Info.KmdInterfaceVersion = c.version;
        EXPECT_EQ(device->IsKmdVersionAtLeast2200(), c.at2200) << std::hex << c.version;
        EXPECT_EQ(IsKmdInterfaceAtLeast2400(&adapter_), c.at2400) << std::hex << c.version;
    }
}

TEST_F(Device10Test, PresentPrivateDataComesOutOldestFirst) {
    MgpuDevice10* device = Construct();
    EXPECT_EQ(device->PopPresentPrivateData(), nullptr);  // no ring
    PtrRing ring = {};
    ASSERT_TRUE(ring.Init(4));
    device->PresentDataRing = &ring;
    // Only the addresses matter: the ring hands back the same pointers that were pushed.
    UINT a = 4, b = 8;
    ring.Push(&a);
    ring.Push(&b);
    EXPECT_EQ(device->PopPresentPrivateData(), &a);
    EXPECT_EQ(device->PopPresentPrivateData(), &b);
    EXPECT_EQ(device->PopPresentPrivateData(), nullptr);
    // Detached before its storage is freed, since the ring is a local that the device would
    // otherwise still point to.
    device->PresentDataRing = nullptr;
    ring.Free();
}

// The error path stores the code in this thread's slot and tells the runtime once; operations
// not served yet report E_NOTIMPL through it and reach no vendor driver.
TEST_F(Device10Test, ErrorsGoToTheThreadsSlotAndTheRuntime) {
    MgpuDevice10* device = Construct();
    device->LastErrorTls = CreateTlsSlot();
    ASSERT_NE(device->LastErrorTls, nullptr);
    D3D10DDI_CORELAYER_DEVICECALLBACKS core = {};
    core.pfnSetErrorCb = ErrorCalls::SetError;
    device->RuntimeCallbacks.hRTCoreLayer = reinterpret_cast<HANDLE>(0x77);
    device->RuntimeCallbacks.CoreLayerCallbacks = &core;
    ErrorCalls::calls.clear();

    device->SetDdiError(E_OUTOFMEMORY);
    // The slot holds a pointer-sized value, so the code is narrowed back to 32 bits before the
    // comparison.
    EXPECT_EQ(HRESULT(reinterpret_cast<INT_PTR>(TlsGetValue(device->LastErrorTls->Index))), E_OUTOFMEMORY);
    // Emptied here so that the two lines counted below come from the two calls that follow.
    tdnwin32::ClearDebugOutput();
    device->VideoFunc82OnGpu(0, nullptr);
    device->VideoFunc81OnGpu(1, nullptr);
    // Each names itself on the debug output.
    const std::vector<std::string> named = tdnwin32::DebugOutput();
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0], "zuvtdn64: E_NOTIMPL: MgpuDevice10::VideoFunc82OnGpu\n");
    EXPECT_EQ(named[1], "zuvtdn64: E_NOTIMPL: MgpuDevice10::VideoFunc81OnGpu\n");
    // One call from SetDdiError and one from each of the two operations.
    ASSERT_EQ(ErrorCalls::calls.size(), 3u);
    EXPECT_EQ(ErrorCalls::calls[0], std::make_pair(reinterpret_cast<void*>(0x77), E_OUTOFMEMORY));
    EXPECT_EQ(ErrorCalls::calls[2].second, E_NOTIMPL);
    // The slot keeps only the latest code, so E_NOTIMPL has replaced E_OUTOFMEMORY.
    EXPECT_EQ(HRESULT(reinterpret_cast<INT_PTR>(TlsGetValue(device->LastErrorTls->Index))), E_NOTIMPL);
    // This also drops the pointer to the local callback table before it goes out of scope.
    device->RuntimeCallbacks = {};
    device->SetDdiError(E_FAIL);  // no runtime callbacks: only the slot
    EXPECT_EQ(ErrorCalls::calls.size(), 3u);
}

TEST_F(Device10Test, TheShadowWritersReachOnlyEnabledGpus) {
    MgpuDevice10* device = Construct();
    const UINT64 buffers[2] = {0x10, 0x20};
    // Start slot 1 with two buffers means buffers[0] goes to slot 1 and buffers[1] to slot 2. GPU
    // 0 is not enabled yet, so nothing is stored.
    device->ShadowSetConstantBuffers(0, kShadowStagePixel, 1, 2, buffers, nullptr, nullptr);
    EXPECT_EQ(device->ShadowStates[0].Stages[kShadowSlotPixel].ConstantBuffers[1].Buffer, 0u);
    device->ShadowStateEnabled[0] = 1;
    device->ShadowSetConstantBuffers(0, kShadowStagePixel, 1, 2, buffers, nullptr, nullptr);
    const ShadowStage& pixel = device->ShadowStates[0].Stages[kShadowSlotPixel];
    EXPECT_EQ(pixel.ConstantBuffers[2].Buffer, 0x20u);
    // With null for the last two arguments, the binding is recorded as covering the whole buffer.
    EXPECT_EQ(pixel.ConstantBuffers[2].ConstantCount, kShadowWholeBufferConstants);
    // Enabling is per GPU: GPU 0 is on by now, but the same write to GPU 1 is still dropped.
    device->ShadowSetConstantBuffers(1, kShadowStagePixel, 1, 2, buffers, nullptr, nullptr);
    EXPECT_EQ(device->ShadowStates[1].Stages[kShadowSlotPixel].ConstantBuffers[1].Buffer, 0u);
}

}  // namespace
}  // namespace tdn
