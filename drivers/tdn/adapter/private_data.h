// The two 64-byte records that mark the private driver data of allocations: the trailer at the
// end of a resource's private data and the header in front of each per-GPU allocation's data.
// The kernel-mode driver, the vendor drivers and both device layers read them; every writer
// uses the one checksum rule below. Nothing in the module verifies a checksum.
#pragma once

#include "win32/win32.h"

#include <cstddef>

namespace tdn {

constexpr UINT kPrivateDataRecordBytes = 64;

// The last 64 bytes of a resource's private driver data.
struct PrivateDataTrailer {
    UINT GpuIndex;         // 0: the GPU (node) whose allocation the block describes
    UINT Reserved4;
    UINT Flags;            // 8: kTrailer* bits
    UINT Checksum;         // 12
    UINT Reserved16[8];
    UINT PrimaryFlags;     // 48: valid with kTrailerPrimaryValid
    UINT PrimaryModeBits;  // 52: rotation, scaling and scan-line order, 4 bits each
    UINT GpuMask;          // 56: the adapter's GPU mask (Direct3D 9)
    UINT PayloadSize;      // 60: bytes of private data in front of the trailer
};
static_assert(sizeof(PrivateDataTrailer) == kPrivateDataRecordBytes, "64 bytes");
static_assert(offsetof(PrivateDataTrailer, Flags) == 8, "layout");
static_assert(offsetof(PrivateDataTrailer, Checksum) == 12, "layout");
static_assert(offsetof(PrivateDataTrailer, PrimaryFlags) == 48, "layout");
static_assert(offsetof(PrivateDataTrailer, GpuMask) == 56, "layout");
static_assert(offsetof(PrivateDataTrailer, PayloadSize) == 60, "layout");

// Trailer Flags bits.
enum : UINT {
    kTrailerProperty20 = 1u << 0,
    kTrailerProperty21 = 1u << 1,
    kTrailerShared = 1u << 2,
    kTrailerLayerBlock = (1u << 3) | (1u << 4),  // always set together
    kTrailerOpenBlocks = 1u << 5,
    kTrailerPrimaryValid = 1u << 6,
    kTrailerPerAllocation = 1u << 7,
};

// The 64 bytes in front of one GPU's allocation data (the data follows at +64).
struct PrivateDataHeader {
    UINT DataSize[4];  // 0: per GPU; only the writing GPU's entry is set
    UINT GpuIndex;     // 16
    UINT Checksum;     // 20
    UINT Reserved24[9];
    UINT Flags;        // 60: kHeaderPresent
};
static_assert(sizeof(PrivateDataHeader) == kPrivateDataRecordBytes, "64 bytes");
static_assert(offsetof(PrivateDataHeader, GpuIndex) == 16, "layout");
static_assert(offsetof(PrivateDataHeader, Checksum) == 20, "layout");
static_assert(offsetof(PrivateDataHeader, Flags) == 60, "layout");

enum : UINT {
    kHeaderPresent = 1u << 0,
};

// The 32-bit wrapping sum over words i of (i XOR word[i]), for `words` little-endian words
// read from `record` (unaligned reads). Writers zero the checksum word first.
UINT PrivateDataChecksum(const void* record, UINT words = kPrivateDataRecordBytes / 4);

// Recompute and store the checksum of a record.
void SealPrivateDataTrailer(PrivateDataTrailer* trailer);
void SealPrivateDataHeader(PrivateDataHeader* header);

}  // namespace tdn
