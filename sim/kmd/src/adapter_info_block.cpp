// The three forms of the adapter-information block, built from a topology.
#include "simkmd/adapter_info.h"

#include "simkmd/simkmd.h"

#include <algorithm>
#include "win32/machine.h"

#include <cstring>
#include <iterator>
#include <sstream>

namespace simkmd {
namespace {

// These three writers copy the value in host byte order with memcpy, so the offset needs no
// alignment. They do not check bounds: the vector must already be long enough for the offset plus
// the value.
void Put16(std::vector<uint8_t>& b, size_t offset, UINT16 v) { std::memcpy(&b[offset], &v, sizeof v); }
void Put32(std::vector<uint8_t>& b, size_t offset, UINT v) { std::memcpy(&b[offset], &v, sizeof v); }
void Put64(std::vector<uint8_t>& b, size_t offset, UINT64 v) { std::memcpy(&b[offset], &v, sizeof v); }

// A narrow string into a field: cut to leave its zero, or filling the field without one.
void PutText(std::vector<uint8_t>& b, size_t offset, size_t fieldSize, const std::string& text, bool unterminated) {
    // Short text is padded with 'x' up to the last byte of the field, so no zero is left inside
    // it. A text of 3 characters in a 256-byte field is followed by 253 'x'.
    if (unterminated) {
        for (size_t i = 0; i < fieldSize; ++i) b[offset + i] = i < text.size() ? uint8_t(text[i]) : uint8_t('x');
        return;
    }
    // No terminator is written here. The cut leaves at least one byte of the field untouched, and
    // that byte is zero because the builders zero-fill the buffer first. A fieldSize of 0 would
    // wrap the subtraction, so fields must have at least one byte.
    size_t n = std::min(text.size(), fieldSize - 1);
    std::memcpy(&b[offset], text.data(), n);
}

// The count the block claims, which may differ from the number of GPUs described. Form sizes
// follow this value, while RecordCount decides how many records are filled.
UINT ReportedCount(const Topology& t) { return t.reportedCount ? *t.reportedCount : UINT(t.gpus.size()); }

// The larger forms are built for the counts that bound them: a count past kMaxFormRecords (a
// hostile answer) leaves the block alone.
bool HasForms(const Topology& t) { return ReportedCount(t) > 0 && ReportedCount(t) <= kMaxFormRecords; }

// Records follow the block for the GPUs described, up to the count the block reports.
unsigned RecordCount(const Topology& t) {
    // With a count of 4 and two GPUs described this gives 2, so the last two records of a form
    // stay zero. With a count of 1 and two GPUs it gives 1, which keeps writes inside the buffer
    // sized by the count.
    return unsigned(std::min<size_t>(ReportedCount(t), std::min<size_t>(t.gpus.size(), kMaxTopologyGpus)));
}

constexpr size_t kSizeWord = 2396;

// The form's size word: its true size unless the topology lies.
void PutSizeWord(std::vector<uint8_t>& b, const Topology& t) {
    // Without an override the size is that of the whole vector at the time of the call, so this
    // has to run again after each resize.
    UINT size = t.sizeWord ? *t.sizeWord : UINT(b.size());
    std::memcpy(&b[kSizeWord], &size, sizeof size);
}

// Copies at most the field's size; shorter input leaves the rest of the field as it was, and empty
// input writes nothing.
void PutBytes(std::vector<uint8_t>& b, size_t offset, const std::vector<uint8_t>& bytes, size_t field) {
    if (!bytes.empty()) std::memcpy(&b[offset], bytes.data(), std::min(bytes.size(), field));
}

}  // namespace

// Builds n identical GPUs, with n clamped to 1..kMaxTopologyGpus, so 0 gives one GPU. A single GPU
// gets kind 1, link kind 0 and low-power index 0; several get kind 2, link kind 1 and low-power
// index 1. The high-performance index is 0 in both cases.
Topology LinkedTopology(unsigned n, UINT chipFamily, UINT chipRevision) {
    Topology t;
    n = std::max(1u, std::min(n, kMaxTopologyGpus));
    t.kind = n == 1 ? 1 : 2;
    t.gpus.assign(n, TopologyGpu{});
    for (unsigned g = 0; g < n; ++g) {
        t.gpus[g].chipFamily = chipFamily;
        t.gpus[g].chipRevision = chipRevision;
    }
    t.linkKind = n == 1 ? 0 : 1;
    t.flags = (1u << 1) | (1u << 2);
    t.highPerfGpu = 0;
    t.lowPowerGpu = n == 1 ? 0 : 1;
    return t;
}

// Starts from the linked pair and changes the kind, swaps the two power indices and adds bit 10,
// so the flags go from 0x6 to 0x406. The link kind stays 1.
Topology MigrationTopology() {
    Topology t = LinkedTopology(2);
    t.kind = 3;
    t.flags |= 1u << 10;
    t.highPerfGpu = 1;
    t.lowPowerGpu = 0;
    return t;
}

// Like the migration pair, but bit 10 stays clear and GPU 0 has chip family 0; its revision keeps
// the value LinkedTopology gave it.
Topology ForeignGpu0Topology() {
    Topology t = LinkedTopology(2);
    t.kind = 3;
    t.gpus[0].chipFamily = 0;
    t.highPerfGpu = 1;
    t.lowPowerGpu = 0;
    return t;
}

// Sums each 32-bit word XORed with its index, wrapping at 32 bits. Word 3, at byte 12, holds the
// result itself and is counted as zero, so the sum is the same before and after it is stored. For
// 16 bytes whose first three words are 5, 0, 0 the sum is 5 + 1 + 2 + 3 = 11. Trailing bytes short
// of a full word are ignored.
UINT RecordCheckWord(const uint8_t* record, unsigned length) {
    UINT sum = 0;
    for (UINT i = 0; i < length / 4; ++i) {
        UINT word = 0;
        if (i != 3) std::memcpy(&word, record + 4 * i, sizeof word);
        sum += word ^ i;
    }
    return sum;
}

std::vector<uint8_t> BuildInfoBlock(const Topology& t) {
    std::vector<uint8_t> b(kInfoBlockSize, 0);
    Put32(b, 4, UINT(t.kind));
    Put32(b, 8, ReportedCount(t));
    // GPUs past kBlockGpuSlots get no entry here, though the count above still includes them. The
    // layout has room for four slots: the words from 2144 end at 2160, the bytes there end at
    // 2164, and the words from 2164 end at 2180, where the default GPU is stored.
    for (unsigned g = 0; g < t.gpus.size() && g < kBlockGpuSlots; ++g) {
        const TopologyGpu& gpu = t.gpus[g];
        Put16(b, 20 + 2 * g, gpu.deviceId);
        Put32(b, 44 + 4 * g, gpu.gpuType);
        Put32(b, 2144 + 4 * g, gpu.chipFamily);
        b[2160 + g] = gpu.gpuByte;
        Put32(b, 2164 + 4 * g, gpu.chipRevision);
        Put32(b, 2184 + 4 * g, gpu.gpuWord);
    }
    // 1040 characters of two bytes from offset 60 end at 2140, exactly where the flags begin.
    constexpr size_t kPathChars = 1040;
    for (size_t i = 0; i < kPathChars; ++i) {
        char16_t c = 0;
        // A terminated path may use indices 0 to 1038 only, so the last character stays zero
        // however long the path is. An unterminated one may use index 1039 too, and is padded with
        // 'x' when shorter.
        if (i < t.driverKeyPath.size() && (t.unterminatedKeyPath || i < kPathChars - 1)) {
            c = t.driverKeyPath[i];
        } else if (t.unterminatedKeyPath) {
            c = u'x';
        }
        std::memcpy(&b[60 + 2 * i], &c, sizeof c);
    }
    Put32(b, 2140, t.flags);
    Put32(b, 2180, t.defaultGpu);
    Put32(b, 2200, t.linkKind);
    Put32(b, 2204, t.highPerfGpu);
    Put32(b, 2208, t.lowPowerGpu);
    Put32(b, 2212, t.flagWord);
    Put32(b, 2216, t.switchMode);
    Put32(b, 2224, t.kmdInterfaceVersion);
    PutSizeWord(b, t);
    return b;
}

// Returns an empty vector when the reported count is past kMaxFormRecords, before that count is
// used to size anything. Otherwise the result is the plain block followed by one record per
// reported GPU.
std::vector<uint8_t> BuildInfoForm608(const Topology& t) {
    if (ReportedCount(t) > kMaxFormRecords) return {};
    std::vector<uint8_t> b = BuildInfoBlock(t);
    unsigned n = RecordCount(t);
    b.resize(kInfoBlockSize + size_t(ReportedCount(t)) * kRecord608, 0);
    for (unsigned g = 0; g < n; ++g) {
        const TopologyGpu& gpu = t.gpus[g];
        size_t r = kInfoBlockSize + size_t(g) * kRecord608;
        // An overridden length is stored as given, even when it does not match the real record
        // size; only the check word's range is limited.
        UINT length = gpu.recordLength ? *gpu.recordLength : kRecord608;
        Put32(b, r + 0, length);
        Put32(b, r + 64, gpu.word64);
        Put32(b, r + 76, gpu.memoryBytes);
        Put32(b, r + 84, gpu.word84);
        Put32(b, r + 88, gpu.word88);
        PutText(b, r + 232, 256, gpu.driverName, gpu.unterminatedDriverName);
        Put32(b, r + 500, gpu.flags500);
        // Computed after every other field of the record is in place, since the sum covers them,
        // the length word included. The minimum keeps an overstated length from reading past this
        // record.
        UINT check = RecordCheckWord(&b[r], std::min(length, kRecord608));
        Put32(b, r + 12, gpu.badCheckWord ? check ^ 0x5A5A5A5Au : check);
    }
    // BuildInfoBlock stored the size of the bare block; this replaces it with the size including
    // the records.
    PutSizeWord(b, t);
    return b;
}

std::vector<uint8_t> BuildInfoForm14848(const Topology& t) {
    if (ReportedCount(t) > kMaxFormRecords) return {};
    std::vector<uint8_t> b = BuildInfoBlock(t);
    unsigned n = RecordCount(t);
    b.resize(kInfoBlockSize + size_t(ReportedCount(t)) * kRecord14848, 0);
    for (unsigned g = 0; g < n; ++g) {
        const TopologyGpu& gpu = t.gpus[g];
        size_t r = kInfoBlockSize + size_t(g) * kRecord14848;
        // This copy has to come before the single values: its range, 2560 to 3583, includes the
        // ones at 2580, 2588 and 2624, which would otherwise be overwritten. The caps block ends
        // at 11775, just before the flags at 11776.
        PutBytes(b, r + 2560, gpu.block2560, 1024);
        PutBytes(b, r + 10752, gpu.capsBlock, 1024);
        Put32(b, r + 520, gpu.detailFlags520);
        Put64(b, r + 2580, gpu.memoryA);
        Put64(b, r + 2588, gpu.memoryB);
        Put32(b, r + 2624, gpu.word2624);
        Put32(b, r + 11776, gpu.flags11776);
        Put32(b, r + 11788, gpu.flags11788);
        Put32(b, r + 11792, gpu.detailValue);
        Put32(b, r + 11812, gpu.word11812);
        PutText(b, r + 12584, 260, gpu.vendorDir, gpu.unterminatedVendorDir);
    }
    PutSizeWord(b, t);
    return b;
}

void SetTopology(unsigned adapterIndex, const Topology& t) {
    SetAdapterInfoBlock(adapterIndex, BuildInfoBlock(t));
    // With a count of 0 the larger forms would be no longer than the block itself, and past the
    // limit the builders return nothing, so only the block is set.
    if (!HasForms(t)) return;
    SetAdapterInfoForm(adapterIndex, BuildInfoForm608(t));
    SetAdapterInfoForm(adapterIndex, BuildInfoForm14848(t));
}

void SetTopology(const Topology& t) { SetTopology(0, t); }

// ---------------------------------------------------------------------------------------
// Topology files
// ---------------------------------------------------------------------------------------
namespace {

// Carriage returns are stripped too, so files with CRLF line ends parse the same. Text of blanks
// alone gives an empty string.
std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// On failure *out is left unchanged.
bool Number(const std::string& text, UINT64 max, UINT64* out) {
    uint64_t v = 0;
    if (!tdnwin32::ParseFileNumber(text, max, &v)) return false;
    *out = v;
    return true;
}

// The fields of a file and the width of each number.
struct GpuField {
    // The key after the dot in "gpuN.field", matched exactly, case included. The parser checks max
    // before it calls store, so the narrowing casts in the table lose no bits.
    const char* name;
    UINT64 max;
    void (*store)(TopologyGpu&, UINT64);
};
const GpuField kGpuFields[] = {
    {"family", 0xFFFFFFFFu, [](TopologyGpu& g, UINT64 n) { g.chipFamily = UINT(n); }},
    {"revision", 0xFFFFFFFFu, [](TopologyGpu& g, UINT64 n) { g.chipRevision = UINT(n); }},
    {"deviceId", 0xFFFFu, [](TopologyGpu& g, UINT64 n) { g.deviceId = UINT16(n); }},
    {"type", 0xFFFFFFFFu, [](TopologyGpu& g, UINT64 n) { g.gpuType = UINT(n); }},
    {"byte", 0xFFu, [](TopologyGpu& g, UINT64 n) { g.gpuByte = UINT8(n); }},
    {"word", 0xFFFFFFFFu, [](TopologyGpu& g, UINT64 n) { g.gpuWord = UINT(n); }},
    {"memory", 0xFFFFFFFFu, [](TopologyGpu& g, UINT64 n) { g.memoryBytes = UINT(n); }},
    {"detailFlags", 0xFFFFFFFFu, [](TopologyGpu& g, UINT64 n) { g.detailFlags520 = UINT(n); }},
    {"flags11776", 0xFFFFFFFFu, [](TopologyGpu& g, UINT64 n) { g.flags11776 = UINT(n); }},
    {"flags11788", 0xFFFFFFFFu, [](TopologyGpu& g, UINT64 n) { g.flags11788 = UINT(n); }},
    {"detailValue", 0xFFFFFFFFu, [](TopologyGpu& g, UINT64 n) { g.detailValue = UINT(n); }},
    {"badCheckWord", 1, [](TopologyGpu& g, UINT64 n) { g.badCheckWord = n != 0; }},
};
struct AdapterField {
    const char* name;
    void (*store)(Topology&, UINT);
};
// Every adapter-wide number is a 32-bit word of the block ("kind" as the word, so 0xFFFFFFFF
// is -1).
const AdapterField kAdapterFields[] = {
    {"kind", [](Topology& t, UINT n) { t.kind = INT(n); }},
    {"count", [](Topology& t, UINT n) { t.reportedCount = n; }},
    {"flags", [](Topology& t, UINT n) { t.flags = n; }},
    {"defaultGpu", [](Topology& t, UINT n) { t.defaultGpu = n; }},
    {"linkKind", [](Topology& t, UINT n) { t.linkKind = n; }},
    {"highPerfGpu", [](Topology& t, UINT n) { t.highPerfGpu = n; }},
    {"lowPowerGpu", [](Topology& t, UINT n) { t.lowPowerGpu = n; }},
    {"flagWord", [](Topology& t, UINT n) { t.flagWord = n; }},
    {"switchMode", [](Topology& t, UINT n) { t.switchMode = n; }},
    {"interfaceVersion", [](Topology& t, UINT n) { t.kmdInterfaceVersion = n; }},
    {"displayCaps", [](Topology& t, UINT n) { t.displayCaps = n; }},
    {"engineFigure", [](Topology& t, UINT n) { t.engineFigure = n; }},
    {"engineArgument", [](Topology& t, UINT n) { t.engineArgument = n; }},
    {"usageFigure", [](Topology& t, UINT n) { t.usageFigure = n; }},
};

std::string Limit(UINT64 max) { return max == 1 ? "0 or 1" : "a number from 0 to " + std::to_string(max); }

}  // namespace

// Parses into a local topology and assigns *topology only at the end, so a failed parse leaves the
// caller's value as it was. A key given twice keeps the last value. The error pointer may be null.
bool ParseTopologyText(const std::string& text, Topology* topology, std::string* error) {
    Topology t;
    t.gpus.clear();
    std::istringstream in(text);
    std::string line;
    unsigned lineNo = 0;
    // Returns false so that callers can write "return fail(...)"; it captures lineNo by reference
    // and therefore reports the line being read.
    auto fail = [&](const std::string& why) {
        if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        // The cut happens before the split into key and value, so a text value cannot contain '#'.
        // It can contain '=', as only the first one splits the line.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        line = Trim(line);
        if (line.empty()) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) return fail("expected key = value");
        std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        UINT64 n = 0;
        // A key that starts with "gpu" but has no dot falls through to the adapter keys and is
        // refused there as unknown.
        if (key.rfind("gpu", 0) == 0 && key.find('.') != std::string::npos) {
            size_t dot = key.find('.');
            UINT64 index = 0;
            // For "gpu1.family" the dot is at 4, so the index text is the one character "1".
            if (!Number(key.substr(3, dot - 3), kMaxTopologyGpus - 1, &index)) return fail("bad GPU index in " + key);
            // Naming a GPU creates the lower ones as well: a file that mentions only gpu2
            // describes three GPUs, the first two with default fields. The reference below is
            // taken afresh for each line because a resize can move the elements.
            if (t.gpus.size() <= index) t.gpus.resize(size_t(index) + 1);
            TopologyGpu& g = t.gpus[size_t(index)];
            std::string field = key.substr(dot + 1);
            if (field == "driverName") {
                g.driverName = value;
                continue;
            }
            if (field == "vendorDir") {
                g.vendorDir = value;
                continue;
            }
            const GpuField* f = std::find_if(std::begin(kGpuFields), std::end(kGpuFields),
                                             [&](const GpuField& x) { return field == x.name; });
            if (f == std::end(kGpuFields)) return fail("unknown field " + field);
            if (!Number(value, f->max, &n)) return fail(key + " takes " + Limit(f->max) + ", not " + value);
            f->store(g, n);
            continue;
        }
        if (key == "keyPath") {
            // Each byte becomes one UTF-16 unit with no UTF-8 decoding, so ASCII paths come
            // through as written.
            t.driverKeyPath = std::u16string(value.begin(), value.end());
            continue;
        }
        const AdapterField* f = std::find_if(std::begin(kAdapterFields), std::end(kAdapterFields),
                                             [&](const AdapterField& x) { return key == x.name; });
        if (f == std::end(kAdapterFields)) return fail("unknown key " + key);
        if (!Number(value, 0xFFFFFFFFu, &n)) return fail(key + " takes " + Limit(0xFFFFFFFFu) + ", not " + value);
        f->store(t, UINT(n));
    }
    // A file that names no GPU, even an empty one, still describes one with default fields.
    if (t.gpus.empty()) t.gpus.resize(1);
    *topology = t;
    return true;
}

bool LoadTopologyFile(const std::string& posixPath, Topology* topology, std::string* error) {
    std::string text, why;
    // A read failure passes on the reader's own error text and leaves *topology alone.
    if (!tdnwin32::ReadBoundedFile(posixPath, kMaxTopologyFileBytes, &text, error)) return false;
    if (ParseTopologyText(text, topology, &why)) return true;
    // "line N: why" becomes "PATH:N: why".
    if (error) *error = posixPath + ":" + (why.rfind("line ", 0) == 0 ? why.substr(5) : " " + why);
    return false;
}

}  // namespace simkmd
