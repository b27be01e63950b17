// The kernel driver's adapter-information block as the vendor drivers receive it: the
// 2400-byte header whose dword at 2396 is the block's total size, then one record per GPU,
// all of one size. The size word comes from outside; every access below is bounded by the
// bytes the buffer really holds.
#pragma once

#include "adapter/probe.h"
#include "base/byte_fields.h"

namespace tdn {

constexpr UINT kKmdTotalSizeWord = 2396;
constexpr UINT kKmdSharedWord = 2140;  // word 535: bit 0 is handed on
constexpr UINT kKmdGpuBytes = 2160;    // a byte per GPU

class KmdRecords9 {
public:
    // The records of a buffer of `size` bytes for gpuCount GPUs (no records for a count of 0
    // or a buffer shorter than the header).
    KmdRecords9(void* block, UINT size, UINT gpuCount) : block_(static_cast<BYTE*>(block)), size_(size) {
        if (!block_ || size_ < kKmdAdapterInfoSize || gpuCount == 0) return;
        recordSize_ = (Read32(block_, kKmdTotalSizeWord) - kKmdAdapterInfoSize) / gpuCount;
    }

    UINT RecordSize() const { return recordSize_; }
    BYTE* Header() const { return block_; }
    // Bytes [offset, offset + length) of record g, or null when they do not lie in the buffer.
    BYTE* At(UINT g, UINT offset, UINT length) const {
        UINT64 start = UINT64(kKmdAdapterInfoSize) + UINT64(g) * recordSize_ + offset;
        if (!block_ || recordSize_ == 0 || UINT64(offset) + length > recordSize_ || start + length > size_) return nullptr;
        return block_ + start;
    }
    BYTE* Record(UINT g) const { return At(g, 0, recordSize_); }

private:
    BYTE* block_ = nullptr;
    UINT size_ = 0;
    UINT recordSize_ = 0;
};

// Offsets of the 14848-byte record.
namespace kmd14848 {
constexpr UINT kShared = 1536;    // flag word; bit 0 takes header word 535's
constexpr UINT kGroupFlag = 1540;  // record 0: 1
constexpr UINT kGpuCount = 1544;   // record 0: the GPU count
constexpr UINT kGpuBytes = 1548;   // record 0: header byte 2160 + g
constexpr UINT kGpuBlock = 2560;   // the GPU's 1024-byte block; record 0 holds slot g at 2560 + 1024 g
constexpr UINT kGpuBlockBytes = 1024;
}  // namespace kmd14848

// Record 0 of the 14848-byte form tells the group: count, the group flag and every GPU's
// header byte.
void MarkGroupInRecord0(const KmdRecords9& block, UINT count);
// Every other GPU's 1024-byte block at 2560 into record 0's slot for it, where both lie in the
// buffer.
void GatherGpuBlocks(const KmdRecords9& block, UINT count);

// The check word of a record of `bytes` bytes at dword 3: the sum of (dword i XOR i) with the
// check word taken as 0.
void SealKmdRecord(BYTE* record, UINT bytes);

}  // namespace tdn
