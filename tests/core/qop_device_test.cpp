// The device's handle on the cross-GPU service table: the drain of the synchronous form, the
// queued form on one GPU's worker, and the layer table reached through the adapter's driver
// record.
#include "core_fixture.h"

#include "base/byte_fields.h"
#include "simgpu/simgpu.h"

#include <cstring>
#include <mutex>

namespace {

using coretest::CoreFixture;
using coretest::DeviceOptions;

// Slots that record what reached them: the slot, the GPU word at a given offset, the thread.
struct Reached {
    UINT slot;
    UINT gpu;
    DWORD thread;
    // Copied while the slot runs, so the check still holds after the caller has overwritten and
    // freed its boxes.
    std::vector<BYTE> boxes;  // the two boxes of a transfer, as the slot saw them (empty: null)
    // True only when both box pointers were null. With just one null, boxes is empty too but this
    // stays false, so a half-lost pair cannot pass for a transfer without boxes.
    bool nullBoxes;
};
// Guards the list against workers of several GPUs recording at once while the test thread takes
// it.
std::mutex g_lock;
std::vector<Reached> g_reached;
UINT g_result = 0;

// A slot is a plain function pointer with no room for context, so the slot number and the place of
// the GPU word are compiled in. Slots 15 and 43 read the GPU from byte 0, the transfer from byte
// 68.
template <UINT Slot, size_t GpuOffset>
UINT APIENTRY Recorder(void*, void* record) {
    Reached r{Slot, tdn::Read32(record, GpuOffset), GetCurrentThreadId(), {}, false};
    if (Slot == tdn::kQopTransferResource) {
        const void* src = tdn::ReadPtr(record, 16);
        const void* dst = tdn::ReadPtr(record, 40);
        r.nullBoxes = !src && !dst;
        if (src && dst) {
            // A box is six 32-bit values, 24 bytes. The source box goes first and the destination
            // box after it, the order in which the transfer test builds its expected bytes.
            r.boxes.assign(static_cast<const BYTE*>(src), static_cast<const BYTE*>(src) + 24);
            r.boxes.insert(r.boxes.end(), static_cast<const BYTE*>(dst), static_cast<const BYTE*>(dst) + 24);
        }
    }
    std::lock_guard<std::mutex> g(g_lock);
    g_reached.push_back(r);
    return g_result;
}

// Hands over what was recorded and leaves the list empty, so successive calls see separate
// stretches of a test. SetUp uses it to drop what an earlier test left behind.
std::vector<Reached> TakeReached() {
    std::lock_guard<std::mutex> g(g_lock);
    std::vector<Reached> out;
    out.swap(g_reached);
    return out;
}

class QopDeviceTest : public CoreFixture {
protected:
    void SetUp() override {
        TakeReached();
        g_result = 0;
    }
    void Record43() { adapter_->QopServices.Slots[43] = &Recorder<43, 0>; }
    // The record lives on this function's stack and is gone before a worker runs the command, so a
    // right GPU number in Reached also shows that the queue took its own copy.
    void Queue43(UINT gpu) {
        alignas(8) BYTE rec[tdn::kQopCallRecordBytes] = {};
        tdn::Write32(rec, 0, gpu);
        EXPECT_EQ(device_->Qop->QueueSlot43(rec), 0u);
    }
    DWORD WorkerThreadOf(UINT gpu) { return device_->GpuMt.GpuQueues[gpu]->ConsumerThread.ThreadId; }
};

TEST_F(QopDeviceTest, ASynchronousOperationDrainsEveryWorkerInIndexOrderFirst) {
    Build(DeviceOptions{4, 4});
    Record43();
    adapter_->QopServices.Slots[15] = &Recorder<15, 0>;
    for (UINT g : {3u, 1u, 0u, 2u}) Queue43(g);
    EXPECT_TRUE(TakeReached().empty());  // queued, not flushed
    for (UINT g : {3u, 1u, 0u, 2u}) Queue43(g);
    alignas(8) BYTE rec[64] = {};
    EXPECT_EQ(device_->Qop->CallSlot15(rec), 0u);
    std::vector<Reached> reached = TakeReached();
    // Two rounds over four GPUs give 8 queued calls, and the synchronous one makes 9. The earlier
    // TakeReached found nothing, so the first round is still counted here.
    ASSERT_EQ(reached.size(), 9u);
    for (UINT i = 0; i < 8; ++i) {
        EXPECT_EQ(reached[i].slot, 43u);
        // The GPUs were queued as 3, 1, 0, 2, yet entries 0 and 1 must be GPU 0, 2 and 3 GPU 1,
        // and so on: entry 5 gives 5 / 2 = GPU 2.
        EXPECT_EQ(reached[i].gpu, i / 2) << i;  // worker by worker, from GPU 0 up
        EXPECT_EQ(reached[i].thread, WorkerThreadOf(i / 2));
    }
    EXPECT_EQ(reached[8].slot, 15u);
    EXPECT_EQ(reached[8].thread, GetCurrentThreadId());
}

TEST_F(QopDeviceTest, QueuingNeverFlushesButAFullBatchIsFlushedFirst) {
    Build(DeviceOptions{2, 2});
    Record43();
    tdn::MtWorkerThread* w = device_->GpuMt.GpuQueues[1];
    INT64 flushed = w->LastFlushedBatchId.load();
    unsigned queued = 0;
    // Fills the open batch to the point where one more command would not fit. The flushed id is
    // compared after each command, so a flush in the middle would be caught.
    while (w->BytesLeft >= tdn::kQopCallCommandBytes) {
        Queue43(1);
        ++queued;
        EXPECT_EQ(w->LastFlushedBatchId.load(), flushed);
    }
    // With a single command per batch the loop would prove nothing about commands sharing one.
    EXPECT_GT(queued, 1u);
    EXPECT_TRUE(TakeReached().empty());
    Queue43(1);  // does not fit: the full batch goes to the worker first
    EXPECT_EQ(w->LastFlushedBatchId.load(), flushed + 1);
    // The command that did not fit waits in the new batch, so the idle wait below is needed before
    // the count can be queued + 1.
    EXPECT_TRUE(w->HoldsCommands());
    tdn::GpuMtWaitIdle(&device_->GpuMt, 1);
    std::vector<Reached> reached = TakeReached();
    EXPECT_EQ(reached.size(), queued + 1);
    for (const Reached& r : reached) EXPECT_EQ(r.thread, WorkerThreadOf(1));
}

TEST_F(QopDeviceTest, AQueuedTransferRunsOnTheWorkerOfItsGpuWithItsOwnCopyOfTheBoxes) {
    for (UINT workers : {2u, 0u}) {
        for (bool boxes : {true, false}) {
            for (UINT result : {0u, 1u}) {
                SCOPED_TRACE(testing::Message() << workers << " workers, boxes " << boxes << ", result " << result);
                Build(DeviceOptions{2, workers});
                adapter_->QopServices.Slots[tdn::kQopTransferResource] = &Recorder<tdn::kQopTransferResource, 68>;
                // Set before the transfer is queued, because the slot reads it when it runs, which
                // may be later and on another thread.
                g_result = result;
                std::vector<BYTE> expectBoxes;
                {
                    auto* src = new UINT32[6]{1, 2, 3, 4, 5, 6};
                    auto* dst = new UINT32[6]{7, 8, 9, 10, 11, 12};
                    if (boxes) {
                        expectBoxes.assign(reinterpret_cast<BYTE*>(src), reinterpret_cast<BYTE*>(src) + 24);
                        expectBoxes.insert(expectBoxes.end(), reinterpret_cast<BYTE*>(dst), reinterpret_cast<BYTE*>(dst) + 24);
                    }
                    alignas(8) BYTE rec[tdn::kQopTransferRecordBytes] = {};
                    tdn::WritePtr(rec, 16, boxes ? src : nullptr);
                    tdn::WritePtr(rec, 40, boxes ? dst : nullptr);
                    tdn::Write32(rec, 68, 1);
                    UINT r = device_->Qop->QueueTransferResource(rec);
                    // Queued: 0 whatever the slot says later; at once: the slot's failure as 1.
                    EXPECT_EQ(r, workers ? 0u : result);
                    // A queue that kept the caller's pointers would now read 0xDD bytes or freed
                    // memory instead of 1 to 12.
                    std::memset(src, 0xDD, 24);
                    std::memset(dst, 0xDD, 24);
                    delete[] src;
                    delete[] dst;
                }
                if (workers) tdn::GpuMtWaitIdle(&device_->GpuMt, 1);
                std::vector<Reached> reached = TakeReached();
                ASSERT_EQ(reached.size(), 1u);
                // With no workers the call runs inside QueueTransferResource on the test's own
                // thread, which is why that case needs no wait.
                EXPECT_EQ(reached[0].thread, workers ? WorkerThreadOf(1) : GetCurrentThreadId());
                EXPECT_EQ(reached[0].boxes, expectBoxes);
                EXPECT_EQ(reached[0].nullBoxes, !boxes);
                TearDownDevice();
            }
        }
    }
}

TEST_F(QopDeviceTest, InitCoversTheGpusThatAreOpenWhenTheTableCanAddTheOthersLater) {
    struct Case {
        UINT excluded;
        bool loadSlots;
        UINT mask;
    };
    // Excluding GPU 1 (0x2) leaves mask 0x1 while the table has the LoadDevice slot. Without that
    // slot GPU 1 could not join later, so it is covered from the start and the mask is 0x3.
    const Case cases[] = {{0x0, true, 0x3}, {0x2, true, 0x1}, {0x2, false, 0x3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.excluded << " " << c.loadSlots);
        DeviceOptions o{2, 2};
        o.qop = false;
        Build(o);
        // A copy, so that clearing a slot leaves the adapter's table whole. The QopDevice is given
        // its address and must be destroyed before the copy goes out of scope.
        tdn::QopServiceTable table = adapter_->QopServices;
        if (!c.loadSlots) table.Slots[tdn::kQopLoadDevice] = nullptr;
        tdn::QopDevice* qop = tdn::QopDevice::Create(handles_, 2, &table, device_, c.excluded);
        ASSERT_NE(qop, nullptr);
        EXPECT_EQ(qop->GpuMask, c.mask);
        EXPECT_NE(qop->Handle, nullptr);
        EXPECT_EQ(qop->GpuValues[0], 0u);
        qop->Destroy();
        TearDownDevice();
    }
}

TEST_F(QopDeviceTest, ThroughTheAdaptersDriverRecordEachDriverSlotReachesItsGpu) {
    Build(DeviceOptions{4, 2});
    for (UINT g = 0; g < 4; ++g) {
        alignas(8) BYTE rec[16] = {};
        tdn::Write32(rec, 0, g);
        tdn::Write32(rec, 4, 1);
        EXPECT_EQ(device_->Qop->CreateEngine(rec), 0u);
    }
    // One call per GPU: a layer that sent everything to one driver would show 4 calls there and 0
    // elsewhere.
    for (UINT g = 0; g < 4; ++g) EXPECT_EQ(DriverCalls("QopCreateEngine", int(g)), 1u) << g;
    // A driver's failure comes back as 1; a slot the layer does not offer as 1 too.
    simgpu::FailCall("QopCreateEngine", 0, 1, 2);
    alignas(8) BYTE rec[16] = {};
    tdn::Write32(rec, 0, 2);
    EXPECT_EQ(device_->Qop->CreateEngine(rec), 1u);
    EXPECT_EQ(device_->Qop->GetContextHandle(rec), 1u);
}

TEST_F(QopDeviceTest, TheAdaptersDriverRecordNamesItsModuleForEveryGpu) {
    Build(DeviceOptions{3, 0});
    adapter_->VendorModule = LoadLibraryA("C:\\Drv\\gpu0\\qelxx64.dll");
    for (UINT g = 0; g < 3; ++g) adapter_->Info.Gpus[g].ChipFamily = 140 + g;
    // Entry 3 lies past the adapter's three GPUs. Its 99 must not reach the driver set, where that
    // entry stays null and 0.
    adapter_->Info.Gpus[3].ChipFamily = 99;
    ASSERT_EQ(adapter_->FillQopDriverSet(), 0u);
    tdn::VendorDriverSet* set = adapter_->GetQopDriverSet();
    ASSERT_EQ(set, adapter_->QopDrivers);
    for (UINT g = 0; g < 4; ++g) {
        EXPECT_EQ(set->Gpus[g].Module, g < 3 ? adapter_->VendorModule : nullptr) << g;
        EXPECT_EQ(set->Gpus[g].ChipFamily, g < 3 ? 140 + g : 0u) << g;
    }
}

}  // namespace
