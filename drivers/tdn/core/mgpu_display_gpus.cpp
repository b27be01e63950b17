// The display-GPU records of the device's outputs and the closing of GPUs.
#include "core/mgpu_display_gpus.h"

#include "base/byte_fields.h"
#include "base/hash_table.h"
#include "base/heap.h"
#include "core/mgpu_device_init.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_sync_object.h"
#include "core/qop_device.h"
#include "core/xfer_engine.h"
#include "mt/gpu_queues.h"

#include <bit>
#include <cstring>

namespace tdn {

namespace {

// The display-target packet: header words, the output id in a 64-byte input, a 64-byte output
// with the count at word 69, the second value at word 70 and the entry buffer's address at
// words 83 and 84.
constexpr UINT kTargetPacketBytes = 340;
constexpr UINT kTargetSubOperation = 3;
constexpr UINT kTargetRecordBytes = 64;
// The 64-byte input starts at word 52 and ends before word 68, which holds the output's size. The
// output then runs from word 69 to word 84, the end of the 340 bytes.
constexpr SIZE_T kTargetCountOffset = 69 * 4;
constexpr SIZE_T kTargetSecondOffset = 70 * 4;
constexpr SIZE_T kTargetBufferOffset = 83 * 4;
constexpr UINT kDeviceSizeWordBias = 76;
constexpr UINT kEscapeDisplayTargetsCode = 0x1001103;
constexpr UINT kNoOutput = 0xFFFFFFFFu;
constexpr SIZE_T kUnloadRecordBytes = 208;

void FillTargetPacket(BYTE* p, UINT outputId, BYTE* buffer) {
    std::memset(p, 0, kTargetPacketBytes);
    Write32(p, 0, 2);
    Write32(p, 4, 0x10002);
    // 340 - 76 = 264, the bytes from word 19 to the end of the packet.
    Write32(p, 18 * 4, kTargetPacketBytes - kDeviceSizeWordBias);
    Write32(p, 19 * 4, 128);
    Write32(p, 20 * 4, 0x10000);
    Write32(p, 21 * 4, kEscapeDisplayTargetsCode);
    Write32(p, 22 * 4, kTargetSubOperation);
    Write32(p, 51 * 4, kTargetRecordBytes);
    Write32(p, 52 * 4, outputId);
    Write32(p, 68 * 4, kTargetRecordBytes);
    UINT64 address = UINT64(reinterpret_cast<UINT_PTR>(buffer));
    // Byte 332 is not a multiple of 8, so the address is copied bytewise instead of stored through
    // a 64-bit pointer.
    std::memcpy(p + kTargetBufferOffset, &address, sizeof address);
}

// The reply comes back in the same packet, so the packet is rebuilt in full before each send.
UINT SendTargetPacket(MgpuDevice* d, BYTE* p, UINT outputId, BYTE* buffer) {
    FillTargetPacket(p, outputId, buffer);
    const MgpuEscapeRequest request = {p, kTargetPacketBytes, 0, 0};
    return d->Escape(&request);
}

// An entry names at most the GPUs it has room for, each below the GPU count.
bool EntryIsSound(const BYTE* entry, UINT gpuCount) {
    UINT n = Read32(entry, 16);
    // An entry has room for (64 - 20) / 4 = 11 indices; a twelfth would be read from the next
    // entry or past the buffer.
    if (n > kDisplayTargetMaxGpus) return false;
    for (UINT i = 0; i < n; ++i) {
        if (Read32(entry, 20 + 4 * i) >= gpuCount) return false;
    }
    return true;
}

// Needs an entry that passed EntryIsSound, which bounds both the reads and the shifts. Two GPUs
// with indices 0 and 2 give 1 | 4 = 5; a count of 0 gives 0.
UINT EntryGpuMask(const BYTE* entry) {
    UINT mask = 0;
    UINT n = Read32(entry, 16);
    for (UINT i = 0; i < n; ++i) mask |= 1u << Read32(entry, 20 + 4 * i);
    return mask;
}

void FreeRecord(DisplayGpuRecord* record) {
    if (!record) return;
    PrivateHeapFree(record->Items);
    PrivateHeapFree(record);
}

}  // namespace

// Asks twice: first without a buffer to learn the count, then with a buffer of that size. The
// outputs are cleared at the start and filled only on success, so after a failure the caller has
// nothing to free.
UINT QueryDisplayTargets(MgpuDevice* d, UINT outputId, BYTE** entries, UINT* count, UINT* secondValue) {
    *entries = nullptr;
    *count = 0;
    *secondValue = 0;
    auto* p = static_cast<BYTE*>(PrivateHeapAlloc(kTargetPacketBytes));
    if (!p) return 1;
    UINT r = SendTargetPacket(d, p, outputId, nullptr);
    UINT first = Read32(p, kTargetCountOffset);
    UINT second = Read32(p, kTargetSecondOffset);
    // Checked before the count sizes the buffer, which therefore stays at or below 1024 * 64 =
    // 65536 bytes.
    if (r == 0 && first > kDisplayTargetMaxCount) r = 1;
    if (r != 0 || first == 0) {
        PrivateHeapFree(p);
        if (r == 0) *secondValue = second;
        return r;
    }
    auto* buffer = static_cast<BYTE*>(PrivateHeapAlloc(SIZE_T(first) * kDisplayTargetEntryBytes));
    if (!buffer) {
        PrivateHeapFree(p);
        return 1;
    }
    // An entry the driver leaves unwritten then reads as a target with no GPUs, not as leftover
    // heap contents.
    std::memset(buffer, 0, SIZE_T(first) * kDisplayTargetEntryBytes);
    r = SendTargetPacket(d, p, outputId, buffer);
    // The buffer holds the first answer's count: a larger second count is not read past it.
    UINT kept = std::min(first, Read32(p, kTargetCountOffset));
    second = Read32(p, kTargetSecondOffset);
    PrivateHeapFree(p);
    for (UINT i = 0; r == 0 && i < kept; ++i) {
        // One malformed entry refuses the whole answer; setting r also ends the loop.
        if (!EntryIsSound(buffer + SIZE_T(i) * kDisplayTargetEntryBytes, d->GpuCount())) r = 1;
    }
    if (r != 0 || kept == 0) {
        PrivateHeapFree(buffer);
        if (r == 0) *secondValue = second;
        return r;
    }
    *entries = buffer;
    *count = kept;
    *secondValue = second;
    return 0;
}

// The record starts as GPU 0 alone and keeps that mask on every early return. It does so too when
// the item array cannot be allocated, where the result is still 0 and SecondValue is set.
UINT BuildDisplayGpuRecord(MgpuDevice* d, UINT outputId, UINT width, UINT height, DisplayGpuRecord* record) {
    *record = {1, nullptr, 0, 0, 0};
    if (!d->Adapter || !d->Adapter->IsLdMode() || outputId == kNoOutput) return 1;
    BYTE* entries = nullptr;
    UINT count = 0;
    UINT second = 0;
    UINT r = QueryDisplayTargets(d, outputId, &entries, &count, &second);
    if (r != 0) return r;
    record->SecondValue = second;
    // A count of 0 comes without an entry buffer, so there is nothing to free here.
    if (count == 0) return 0;
    record->Items = static_cast<DisplayTargetItem*>(PrivateHeapAlloc(SIZE_T(count) * sizeof(DisplayTargetItem)));
    if (record->Items) {
        record->ItemCount = count;
        // The default of 1 is dropped before the targets are merged; otherwise GPU 0 would be in
        // the mask without any target naming it.
        record->GpuMask = 0;
        bool match = false;
        for (UINT i = 0; i < count; ++i) {
            const BYTE* e = entries + SIZE_T(i) * kDisplayTargetEntryBytes;
            DisplayTargetItem& item = record->Items[i];
            item = {Read32(e, 0), Read32(e, 4), Read32(e, 8), Read32(e, 12), EntryGpuMask(e)};
            record->GpuMask |= item.GpuMask;
            if (item.X == 0 && item.Y == 0 && item.Width == width && item.Height == height) match = true;
        }
        // The mask covers the output's targets together. With a 1920x1080 surface, a target of
        // that size at 0,0 and a mask of 3, two bits are set and the record is spanning.
        if (match && std::popcount(record->GpuMask) > 1) record->Spanning = 1;
    }
    PrivateHeapFree(entries);
    return 0;
}

void UpdateDisplayGpuRecord(MgpuDevice* d, UINT outputId, UINT width, UINT height) {
    if (!d->OutputGpuMasks) return;
    auto* record = static_cast<DisplayGpuRecord*>(PrivateHeapAlloc(sizeof(DisplayGpuRecord)));
    if (!record) return;
    // The result is not needed: a failed build still leaves a usable record that names GPU 0.
    BuildDisplayGpuRecord(d, outputId, width, height, record);
    HashTableRemove(d->OutputGpuMasks, &outputId, 0);
    // Once inserted, the record belongs to the table; if the insert fails it is still ours and is
    // freed here.
    if (HashTableInsert(d->OutputGpuMasks, record, &outputId) != 0) FreeRecord(record);
}

void ReleaseOutputGpuRecord(void* record) { FreeRecord(static_cast<DisplayGpuRecord*>(record)); }

// Closes the GPUs of the mask from the outside in: queued work is flushed and waited for, then the
// cross-GPU objects go, then the Qop side, and the GPU devices last. The masks change only after
// that, so the steps before still see the old active set.
void MgpuDevice::ReleaseGpus(UINT mask) {
    if (!mask) return;
    GpuMtFlushAll(&GpuMt);
    GpuMtWaitIdleAll(&GpuMt);
    // True when the adapter is down to GPU 0 and nothing else stays active: active mask 3 with
    // mask 2 leaves 1. No cross-GPU work remains then, so the shared objects are destroyed
    // outright instead of being unmapped from the leaving GPUs.
    const bool gpu0Alone = Adapter && Adapter->GpuMask == 1 && (ActiveGpuMask & ~mask) == 1;
    if (XferEngine) {
        if (gpu0Alone) {
            if (XferEngine->StagingRings) HashTableClear(XferEngine->StagingRings);
        } else {
            XferEngine::ReleaseGpus(XferEngine, mask);
        }
    }
    if (gpu0Alone) {
        DestroyStagingSyncObjects(this);
        if (Policy) Policy->ReleaseSyncTables();
    } else {
        UnmapStagingSyncObjects(mask);
        if (Policy) Policy->UnmapSyncObjects(mask);
    }
    if (Qop && (Qop->GpuMask & mask)) {
        // Only GPUs that Qop still covers are unloaded, and their bits are cleared afterwards, so
        // a repeated call does not unload them twice.
        const UINT covered = Qop->GpuMask & mask;
        GpuMtWaitIdleAll(&GpuMt);
        alignas(8) BYTE record[kUnloadRecordBytes] = {};
        Write32(record, 0, covered);
        Qop->Call(kQopUnloadDevice, record);
        Qop->GpuMask &= ~covered;
    }
    for (UINT g = 0; g < GpuCount() && g < kMgpuDeviceMaxGpus; ++g) {
        if (!HasGpu(mask, g)) continue;
        // A GPU that was never opened has no vendor device to close.
        if (GpuDeviceHandles[g]) DestroyDeviceOnGpu(g);
        // Cleared for each GPU of the mask, so a second release finds no handle and skips the
        // destroy call.
        GpuDeviceHandles[g] = 0;
        CopyEngineOpen[g] = 0;
    }
    ActiveGpuMask &= ~mask;
    PendingGpuMask |= mask;
}

}  // namespace tdn
