// Handlers whose commands other parts of the device write: the present handshake and the
// upload of a buffer through the vendor's own map, run on commands written here.
#include "dispatch_fixture.h"

#include "d3d10/gpu_commands10.h"
#include "d3d10/gpu_replay10.h"
#include "win32/machine.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace d3d10test {
namespace {

using namespace tdn;
using namespace std::chrono_literals;

// The vendor's map and unmap, as doubles.
struct MapDouble {
    // The state is static because the map and unmap entries get no context pointer from the test.
    // It outlives each test, so every user sets or clears the members it relies on before calling
    // a handler.
    static inline BYTE memory[64];
    static inline bool refuse = false;
    static inline UINT maps = 0, unmaps = 0, mapType = 0;
    static void APIENTRY Map(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, UINT, D3D10_DDI_MAP type, UINT,
                             D3D10DDI_MAPPED_SUBRESOURCE* out) {
        ++maps;
        mapType = type;
        // Map returns void, so a refusal shows only as an output structure left unwritten. The
        // handler has to tell failure from what it put there before the call.
        if (!refuse) *out = {memory, 64, 64};
    }
    static void APIENTRY Unmap(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, UINT) { ++unmaps; }
};

// The handler is called directly on a command built on the stack, without a device or worker, so
// each pass checks just the map, copy and unmap sequence.
TEST(DispatchReplays, UploadLinearCopiesIntoAMappingAndNothingWhenTheMapFailed) {
    const BYTE source[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        // The fill value 0xEE occurs nowhere in the source bytes 1 to 16. An untouched mapping
        // therefore never compares equal to the source, and byte 16 shows a copy that ran past the
        // count.
        std::memset(MapDouble::memory, 0xEE, sizeof MapDouble::memory);
        MapDouble::refuse = refuse;
        MapDouble::maps = MapDouble::unmaps = 0;
        // The handle only has to be some non-null value, as the doubles ignore it. The count is 16
        // bytes, and the trailing 5 is the map type that Map must receive.
        CmdUploadLinear c = {reinterpret_cast<void*>(&MapDouble::Map), reinterpret_cast<void*>(&MapDouble::Unmap),
                             D3D10DDI_HDEVICE{&c}, nullptr, source, sizeof source, 5};
        GpuMtReplay10::UploadLinear(&c, nullptr);
        EXPECT_EQ(MapDouble::maps, 1u);
        EXPECT_EQ(MapDouble::mapType, 5u);
        // An unmap may follow only a map that succeeded: one map gives one unmap, a refused map
        // gives none.
        EXPECT_EQ(MapDouble::unmaps, refuse ? 0u : 1u);
        EXPECT_EQ(std::memcmp(MapDouble::memory, source, sizeof source) == 0, !refuse);
        EXPECT_EQ(MapDouble::memory[16], 0xEE) << "no byte past the count";
    }
}

// The DXGI presents, as doubles: the record they were given and the busy word during the call.
struct PresentDouble {
    // The counters are atomic because the worker thread writes them while the test thread reads
    // them. The plain recordWord is read only after an event that the worker signals once the call
    // is over.
    static inline std::atomic<UINT> calls{0};
    static inline std::atomic<UINT> busyDuringCall{0};
    static inline UINT* busyWord = nullptr;
    static inline UINT64 recordWord = 0;
    // One double stands for both presents. It reads the first 8 bytes of the record, so a command
    // using it needs at least that much readable record.
    static HRESULT APIENTRY Present(void* record) {
        std::memcpy(&recordWord, record, 8);
        // The word is sampled inside the call, the one moment when the test thread could not read
        // it reliably. A null busyWord skips the sample.
        busyDuringCall = busyWord ? *busyWord : 0;
        ++calls;
        return S_OK;
    }
};

class DispatchPresents : public DispatchFixture {
protected:
    // Writes a present command for GPU 0's worker and hands the batch over.
    template <typename C>
    C* Write(MtCommandHandler handler) {
        // The command gets 56 bytes beyond its own type, and all of it is cleared. Fields a test
        // leaves alone are thus null, which is how the second present below comes to have no start
        // event.
        auto* c = static_cast<C*>(GpuMtAllocCommandUnchecked(&device_->GpuMt, 0, handler, sizeof(C) + 56));
        EXPECT_NE(c, nullptr);
        std::memset(c, 0, sizeof(C) + 56);
        return c;
    }
    // Every Write needs a Send after it: the lock taken for the allocation is released first, then
    // the open batch goes to the worker.
    void Send() {
        GpuMtLeaveLock(&device_->GpuMt, 0);
        GpuMtFlushBatch(&device_->GpuMt, 0);
    }
    // True means the event stayed unsignalled for 100 ms. If it was signalled, this wait consumes
    // the signal, since the events used here reset themselves.
    static bool Waits(HANDLE done) { return WaitForSingleObject(done, 100) == WAIT_TIMEOUT; }
};

TEST_F(DispatchPresents, APresentHoldsItsWorkerUntilItsStartEventAndSignalsWhenDone) {
    Build({.interfaces = {0xB0020}, .workers = 1});
    // All three events are auto-reset and start unsignalled, so the first wait on `first` rearms
    // it for the second present.
    HANDLE start = CreateEventA(nullptr, FALSE, FALSE, nullptr), first = CreateEventA(nullptr, FALSE, FALSE, nullptr),
           second = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The commands store pointers to these cells, not the handles, so the array must stay alive
    // until the worker has finished with it.
    HANDLE cells[3] = {start, first, second};
    PresentDouble::calls = 0;
    PresentDouble::busyWord = nullptr;

    auto* c = Write<CmdPresent>(&GpuMtReplay10::Present);
    c->WaitEvent = &cells[0];
    c->SignalEvent = &cells[1];
    c->DoneEvent = &cells[2];
    c->Function = reinterpret_cast<void*>(&PresentDouble::Present);
    const UINT64 word = 0x5EC0;
    std::memcpy(c->Record(), &word, 8);
    Send();
    EXPECT_TRUE(Waits(first)) << "presented before its start event";
    EXPECT_EQ(PresentDouble::calls.load(), 0u);
    SetEvent(start);
    EXPECT_EQ(WaitForSingleObject(first, 5000), WAIT_OBJECT_0);
    // Both events must fire for one present, SignalEvent as well as DoneEvent.
    EXPECT_EQ(WaitForSingleObject(second, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(PresentDouble::recordWord, word) << "the record kept in the command";

    // Without a start event the present runs at once; Present1 is busy only during the call.
    UINT busy = 0;
    // Set before the command is sent, so the worker sees the pointer when it runs the double.
    PresentDouble::busyWord = &busy;
    auto* c1 = Write<CmdPresent1>(&GpuMtReplay10::Present1);
    c1->SignalEvent = &cells[1];
    c1->IgnoreErrors = &busy;
    c1->Function = reinterpret_cast<void*>(&PresentDouble::Present);
    Send();
    EXPECT_EQ(WaitForSingleObject(first, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(PresentDouble::busyDuringCall.load(), 1u);
    // This is read straight after the signal, so the word must be back at 0 before SignalEvent is
    // set.
    EXPECT_EQ(busy, 0u);
    EXPECT_EQ(PresentDouble::calls.load(), 2u);
    // The worker may still be leaving the handler after its signal. Draining first keeps it from
    // touching closed handles or the local busy word.
    Drain();
    for (HANDLE h : cells) CloseHandle(h);
}

}  // namespace
}  // namespace d3d10test

namespace d3d10test {
namespace {

using namespace tdn;

// The resource's side of the uploads, as doubles.
struct UploadDouble {
    static inline UINT copies = 0, releases = 0;
    static inline void* released = nullptr;
    static void Copy(void*, UINT, const void* block, const D3D10DDI_MAPPED_SUBRESOURCE* mapped) {
        ++copies;
        // The size is fixed at 16 bytes, so any block handed to this double must hold at least
        // that many.
        std::memcpy(mapped->pData, block, 16);
    }
    static void Release(void*, void* block) {
        ++releases;
        released = block;
    }
};

class DispatchUploads : public ::testing::Test {
protected:
    // The tests also call this at the start of each table row to zero the counters. It leaves
    // MapDouble::refuse as it was, so a row must set that itself.
    void SetUp() override {
        SetGpuUploadServices10({&UploadDouble::Copy, &UploadDouble::Release});
        UploadDouble::copies = UploadDouble::releases = 0;
        UploadDouble::released = nullptr;
        MapDouble::maps = MapDouble::unmaps = 0;
    }
    // The services are set globally. Empty ones replace the doubles so that later tests do not
    // reach them.
    void TearDown() override { SetGpuUploadServices10({}); }
};

TEST_F(DispatchUploads, ASubresourceIsCopiedOnlyIntoAMappingTheVendorGave) {
    alignas(16) BYTE block[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    const struct {
        bool refuse;
        UINT discard, mapType, copies, unmaps;
    } rows[] = {{false, 0, 5, 1, 1}, {false, 1, 4, 1, 1}, {true, 1, 4, 0, 0}};
    // The rows pair the discard flag with the expected map type: 0 gives type 5, 1 gives type 4.
    // The third row refuses the map, so the type is still checked but no copy or unmap may follow.
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.refuse << " " << row.discard);
        SetUp();
        std::memset(MapDouble::memory, 0, sizeof MapDouble::memory);
        MapDouble::refuse = row.refuse;
        CmdUploadSubresource c = {reinterpret_cast<void*>(&MapDouble::Map), reinterpret_cast<void*>(&MapDouble::Unmap),
                                  nullptr, D3D10DDI_HDEVICE{&c}, nullptr, nullptr, 2, row.discard, block};
        GpuMtReplay10::UploadSubresource(&c, nullptr);
        EXPECT_EQ(MapDouble::mapType, row.mapType);
        EXPECT_EQ(UploadDouble::copies, row.copies);
        EXPECT_EQ(MapDouble::unmaps, row.unmaps);
        // The first block byte is 9 and the mapping was zeroed, so 9 proves the copy landed and 0
        // that a refused map left the memory alone.
        EXPECT_EQ(MapDouble::memory[0], row.refuse ? 0 : 9);
    }
}

TEST_F(DispatchUploads, AnUploadBlockSharedByTwoGpusGoesBackAfterTheLastRelease) {
    alignas(16) BYTE block[32] = {};
    const struct {
        UINT firstNow;
        UINT afterFirst, afterSecond;
    } rows[] = {{0, 0, 1}, {1, 1, 1}};
    // With firstNow 0, the count of 2 needs both commands: no release after the first, one after
    // the second. With firstNow 1, the first command gives the block back at once, whatever the
    // count says.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.firstNow);
        SetUp();
        const LONG two = 2;
        // The count sits 8 bytes into the block, the offset both commands carry. It is written
        // again for each row because the previous row has changed it.
        std::memcpy(block + 8, &two, sizeof two);
        CmdReleaseUploadBlock first = {nullptr, block, 8, row.firstNow}, second = {nullptr, block, 8, 0};
        GpuMtReplay10::ReleaseUploadBlock(&first, nullptr);
        EXPECT_EQ(UploadDouble::releases, row.afterFirst);
        // Skipped when the first command already gave the block back, as a second command would
        // then work on a returned block.
        if (!row.firstNow) GpuMtReplay10::ReleaseUploadBlock(&second, nullptr);
        EXPECT_EQ(UploadDouble::releases, row.afterSecond);
        EXPECT_EQ(UploadDouble::released, static_cast<void*>(block));
    }
}

// A driver-extension command that reaches a GPU's worker is not served: it says so, naming
// itself, and reaches no driver.
TEST_F(DispatchPresents, ADriverExtensionCommandNamesItselfAsNotImplemented) {
    Build({.interfaces = {0xB0020}, .workers = 1});
    // Earlier output is dropped so that a matching line can only come from this command.
    tdnwin32::ClearDebugOutput();
    const UINT data = 7;
    auto* c = static_cast<CmdDriverExtension*>(
        GpuMtAllocCommand(&device_->GpuMt, 0, &GpuMtReplay10::DriverExtension, sizeof(CmdDriverExtension)));
    ASSERT_NE(c, nullptr);
    *c = {device_, 0, 17, 1, sizeof data, &data};
    GpuMtLeaveLock(&device_->GpuMt, 0);
    // No explicit flush is needed, since draining also runs the open batch. It must finish before
    // `data` goes out of scope, because the command holds its address.
    Drain();
    EXPECT_TRUE(Calls(0).empty());
    bool named = false;
    for (const std::string& line : tdnwin32::DebugOutput()) {
        // The match is exact, newline included, but other lines may stand around it.
        named |= line == "zuvtdn64: E_NOTIMPL: GpuMtReplay10::DriverExtension\n";
    }
    EXPECT_TRUE(named);
}

}  // namespace
}  // namespace d3d10test
