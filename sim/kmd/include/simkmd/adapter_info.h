// The simulated kernel driver's adapter-information block in its three forms, built from a
// topology of 1 to 8 GPUs.
//
// - The 2400-byte block: topology kind, GPU count, per-GPU device ids, types, chip families,
//   revisions, bytes and words, the driver key path, flags, link kind, high-performance and
//   low-power GPU, switch mode and kernel interface version. Its per-GPU arrays hold 4 GPUs;
//   GPUs 4 to 7 are counted but have no entries there.
// - The block followed by one 608-byte record per GPU: length, check word, figures, the driver
//   name.
// - The block followed by one 14848-byte record per GPU: detail flags, memory figures, the
//   detail value, the vendor directory.
// The larger forms are answered for requests of exactly their size (count x record + 2400),
// with the count the block reports (for counts up to kMaxFormRecords; BuildInfoForm* give an
// empty form beyond).
//
// The dword at 2396 of every form is the form's total size.
//
// Hostile answers on request: wrong check words, a size word that is not the form's size, lengths that run past a record, unterminated
// strings, and a reported count other than the number of GPUs described.
#pragma once

#include "win32/win32.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simkmd {

constexpr unsigned kInfoBlockSize = 2400;
constexpr unsigned kRecord608 = 608;
constexpr unsigned kRecord14848 = 14848;
constexpr unsigned kBlockGpuSlots = 4;
constexpr unsigned kMaxTopologyGpus = 8;
// The larger forms are built for reported counts of 1 to kMaxFormRecords; a larger (hostile)
// count is answered by the block alone, so that no count makes the driver build gigabytes.
constexpr unsigned kMaxFormRecords = 64;
constexpr size_t kMaxTopologyFileBytes = size_t(1) << 20;

struct TopologyGpu {
    UINT chipFamily = 141;  // 0: a GPU of another maker
    UINT chipRevision = 20;
    UINT16 deviceId = 0x7340;
    UINT gpuType = 0;
    UINT8 gpuByte = 0;
    UINT gpuWord = 0;

    // The 608-byte record.
    UINT word64 = 0;
    UINT memoryBytes = 0x40000000;  // at 76
    UINT word84 = 0;
    UINT word88 = 0;
    // The driver's registry key, as the kernel names it.
    std::string driverName =
        "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000";
    UINT flags500 = 0;
    bool badCheckWord = false;              // the check word does not match
    std::optional<UINT> recordLength;       // default: 608
    bool unterminatedDriverName = false;    // the name fills its 256 bytes

    // The 14848-byte record.
    UINT detailFlags520 = 0;  // bit 1: the detail flag
    UINT64 memoryA = 0;       // at 2580
    UINT64 memoryB = 0;       // at 2588
    UINT word2624 = 0;
    UINT flags11776 = 0;
    UINT flags11788 = 0;
    UINT detailValue = 0;     // at 11792
    UINT word11812 = 0;
    std::string vendorDir;    // at 12584
    bool unterminatedVendorDir = false;
    // The GPU's 1024-byte block at 2560 and its 1024-byte capability block at 10752 (empty:
    // zeros; the memory figures above are written over the block at 2560).
    std::vector<uint8_t> block2560;
    std::vector<uint8_t> capsBlock;
};

struct Topology {
    INT kind = 1;  // 0/1 one GPU, 2 linked, 3 DynamicOb, 4 DynamicObTd, 5 WorkstationMgpuMvs
    std::vector<TopologyGpu> gpus = std::vector<TopologyGpu>(1);
    std::optional<UINT> reportedCount;  // the count at byte 8; default: gpus.size()
    std::u16string driverKeyPath =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000";
    bool unterminatedKeyPath = false;  // the path fills its 1040 characters
    UINT flags = 0;                    // at 2140
    UINT defaultGpu = 0;
    UINT linkKind = 0;
    UINT highPerfGpu = 0;
    UINT lowPowerGpu = 0;
    UINT flagWord = 0;                 // at 2212
    UINT switchMode = 0;
    UINT kmdInterfaceVersion = 0;      // valid with flags bit 9
    // The dword at 2396: the size of the whole answer (block and records). Default: the
    // form's true size; set, every form carries this value instead (a lying size word).
    std::optional<UINT> sizeWord;
    // Not the kernel driver's: what the GPUs' driver answers about the display (its display
    // query's capability bits, the same engine figure and argument for every GPU) and each
    // GPU's memory-use figure, for the front end to hand to the simulated GPU driver.
    UINT displayCaps = 0;
    UINT engineFigure = 0;
    UINT engineArgument = 0;
    UINT usageFigure = 0;
};

// A linked group of n equal GPUs of the maker (n = 1 gives the one-GPU kind).
Topology LinkedTopology(unsigned n, UINT chipFamily = 141, UINT chipRevision = 20);

// A switchable pair (the DynamicOb kind) whose kernel driver lets applications move between
// the GPUs (Flags bit 10): with the GPU-availability answer 12 an application that starts on
// GPU 1 may be moved. GPU 1 is the high-performance GPU.
Topology MigrationTopology();

// A switchable pair (the DynamicOb kind) whose GPU 0 is another maker's (chip family 0) and
// GPU 1 the maker's high-performance GPU.
Topology ForeignGpu0Topology();

std::vector<uint8_t> BuildInfoBlock(const Topology& topology);
std::vector<uint8_t> BuildInfoForm608(const Topology& topology);
std::vector<uint8_t> BuildInfoForm14848(const Topology& topology);

// The check word of a 608-byte record as the kernel driver computes it: the sum of
// (dword[i] XOR i) over the record's length / 4 dwords, dword 3 taken as 0.
UINT RecordCheckWord(const uint8_t* record, unsigned length);

// Makes the adapter answer the topology in all three forms (replacing earlier forms).
void SetTopology(unsigned adapterIndex, const Topology& topology);
void SetTopology(const Topology& topology);  // adapter 0

// Reads a topology file: "key = value" lines, '#' comments. Adapter-wide keys: kind, count,
// flags, defaultGpu, linkKind, highPerfGpu, lowPowerGpu, flagWord, switchMode,
// interfaceVersion, keyPath, and for the GPUs' driver displayCaps, engineFigure,
// engineArgument, usageFigure. Per-GPU keys "gpuN.field" (N from 0): family, revision,
// deviceId, type, byte, word, memory, driverName, vendorDir, detailFlags, flags11776,
// flags11788, detailValue, badCheckWord. Numbers are decimal, or hexadecimal after 0x, without
// a sign, and must fit their field: 32 bits for the adapter-wide words (kind and count among
// them) and most per-GPU fields, 16 for deviceId, 8 for byte, 0 or 1 for badCheckWord. The
// GPUs described are those up to the highest N named (at least one).
// ParseTopologyText: false with "line N: why"; LoadTopologyFile: false with "PATH:N: why", or
// with tdnwin32::ReadBoundedFile's message for a file it refuses (at most
// kMaxTopologyFileBytes).
bool LoadTopologyFile(const std::string& posixPath, Topology* topology, std::string* error);
bool ParseTopologyText(const std::string& text, Topology* topology, std::string* error);

}  // namespace simkmd
