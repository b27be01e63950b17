// Writes the seed corpus of every fuzz target into DIR/<target>/: a few small inputs of the
// shapes each target reads, the adapter information built by the simulated driver's own
// builders.
//   fuzz_seeds tests/fuzz/corpus
#include "simkmd/adapter_info.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Set once by main before any generator runs; Write resolves each target's directory against it.
std::filesystem::path g_root;

// Creates the target's directory as needed and replaces a file of the same name. Files under other
// names stay, so a renamed seed leaves its old file in the corpus. Empty bytes give an empty file,
// which the "served" seeds rely on.
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
    std::filesystem::path dir = g_root / target;
    std::filesystem::create_directories(dir);
    // Binary mode keeps a 0x0A byte from being widened to 0x0D 0x0A on Windows, which would shift
    // everything after it.
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void WriteText(const std::string& target, const std::string& name, const std::string& text) {
    Write(target, name, Bytes(text.begin(), text.end()));
}

void Add8(Bytes& b, uint8_t v) { b.push_back(v); }
// Low byte first whatever the host's byte order: 0x2600 is stored as 00 26. Add32 builds on this,
// low half first.
void Add16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void Add32(Bytes& b, uint32_t v) {
    Add16(b, uint16_t(v));
    Add16(b, uint16_t(v >> 16));
}
void AddBytes(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// The words in little-endian order, then zeros up to size, or a cut if they are longer. Words({64,
// 40}, 64) gives 8 bytes of values and 56 zeros.
Bytes Words(std::initializer_list<uint32_t> words, size_t size) {
    Bytes b;
    for (uint32_t w : words) Add32(b, w);
    b.resize(size, 0);
    return b;
}

// Starts from a linked topology and overrides its kind. The high-performance GPU is index 1, so n
// must be at least 2.
simkmd::Topology Group(INT kind, unsigned n) {
    simkmd::Topology t = simkmd::LinkedTopology(n);
    t.kind = kind;
    t.highPerfGpu = 1;
    return t;
}

void AdapterInformation() {
    simkmd::Topology one = simkmd::LinkedTopology(1);
    simkmd::Topology pair = simkmd::LinkedTopology(2);
    simkmd::Topology switchable = Group(3, 2);
    // Adds bits 9 and 10 (0x600) to whatever flags LinkedTopology set, rather than replacing them.
    switchable.flags |= (1u << 9) | (1u << 10);
    switchable.kmdInterfaceVersion = 0x2600;
    switchable.switchMode = 2;
    simkmd::Topology four = Group(4, 4);
    four.gpus[0].chipFamily = 0;  // a GPU of another maker first
    four.linkKind = 4;
    // This has to come before the writes below, so that each form built from pair carries these
    // details. The other topologies keep the builder's values for them.
    for (auto& gpu : pair.gpus) {
        gpu.vendorDir = "C:\\Vendor\\";
        gpu.detailFlags520 = 2;
        gpu.flags11788 = 1;
        gpu.detailValue = 7;
        gpu.memoryA = 1ull << 32;
    }

    Write("adapter_info_block", "one", simkmd::BuildInfoBlock(one));
    Write("adapter_info_block", "pair", simkmd::BuildInfoBlock(pair));
    Write("adapter_info_block", "switchable", simkmd::BuildInfoBlock(switchable));
    Write("adapter_info_block", "four", simkmd::BuildInfoBlock(four));
    Write("adapter_info_608", "pair", simkmd::BuildInfoForm608(pair));
    Write("adapter_info_608", "switchable", simkmd::BuildInfoForm608(switchable));
    Write("adapter_info_608", "four", simkmd::BuildInfoForm608(four));
    Write("adapter_info_14848", "pair", simkmd::BuildInfoForm14848(pair));
    Write("adapter_info_14848", "switchable", simkmd::BuildInfoForm14848(switchable));

    // The forms as the Direct3D 9 vendor drivers get them: the adapter byte, then the form with
    // its size word at 2396; the 14848-byte records with valid capability blocks.
    auto sized = [](Bytes form, uint8_t shape) {
        // The size is taken and stored before the shape byte goes in front, so it doesn't count
        // that byte, and the word ends up at offset 2397 of the seed. The form must hold at least
        // 2400 bytes. It is passed by value, so the caller's copy stays unchanged.
        const uint32_t total = uint32_t(form.size());
        std::memcpy(form.data() + 2396, &total, 4);
        form.insert(form.begin(), shape);
        return form;
    };
    Write("adapter_info_fixup9", "afr608", sized(simkmd::BuildInfoForm608(pair), 0x01 | 0x04 | 0x10));
    Bytes caps = simkmd::BuildInfoForm14848(pair);
    for (unsigned g = 0; g < 2; ++g) {
        // Past the 2400-byte head, one 14848-byte record per GPU, and 2560 bytes into the record:
        // offset 4960 for GPU 0 and 19808 for GPU 1. These offsets hold only before sized()
        // inserts the shape byte.
        const size_t block = 2400 + size_t(g) * 14848 + 2560;
        const uint32_t words[] = {1, 7};
        std::memcpy(caps.data() + block, words, sizeof words);
    }
    Write("adapter_info_fixup9", "group14848", sized(caps, 0x01 | 0x10 | 0x40));
    Write("adapter_info_fixup9", "pair_kind2", sized(simkmd::BuildInfoForm608(pair), 0x01 | 0x20));
}

// One scripted escape reply: control bits, then what they announce.
Bytes Reply(uint8_t control, uint32_t status, const Bytes& output, const Bytes& buffer) {
    // The parts must follow in this order, since the reader takes them as the control bits
    // announce them. Arguments whose bit is clear are dropped, so Reply(0, ...) is a single zero
    // byte that leaves the escape as served. The output carries no length: it must be exactly as
    // long as the escape's output record, or the replies after it are read out of step.
    Bytes b;
    Add8(b, control);
    if (control & 2) Add32(b, status);
    if (control & 4) AddBytes(b, output);
    if (control & 8) {
        Add16(b, uint16_t(buffer.size()));
        AddBytes(b, buffer);
    }
    return b;
}

// A database record: u32, u32 count, entries {char[16], u32 bytes, UTF-16 value} padded to 8.
Bytes Record(const std::vector<std::pair<std::string, std::u16string>>& entries) {
    Bytes b = Words({0, uint32_t(entries.size())}, 8);
    for (const auto& [name, value] : entries) {
        size_t start = b.size();
        uint32_t valueBytes = uint32_t(value.size() * 2);
        // An entry is 20 bytes of name and length plus the value, rounded up to 8: adding 27 is 20
        // + 7. A one-character value has 2 bytes, and 29 & ~7 gives 24; "Games:Seed.exe" has 28
        // bytes and fills 48 exactly. The zeros added here also pad short names.
        b.resize(start + ((valueBytes + 27) & ~7u), 0);
        // A name of 16 characters or more fills the field and leaves no terminating zero. The
        // pointer is taken after the resize, which may have moved the buffer.
        std::memcpy(b.data() + start, name.data(), name.size() < 16 ? name.size() : 16);
        std::memcpy(b.data() + start + 16, &valueBytes, 4);
        std::memcpy(b.data() + start + 20, value.data(), valueBytes);
    }
    return b;
}

void Escapes() {
    // Profile query and read: the query's reply {64, count, handle}, the read's reply {64, count}.
    Write("escape_profile", "served", {});
    Bytes large;
    // Only the first reply is scripted, with a count of 0x7FFFFFFF. The input then runs out, and
    // later escapes are answered as served.
    AddBytes(large, Reply(4, 0, Words({64, 0x7FFFFFFF, 1, 0}, 64), {}));
    Write("escape_profile", "large_count", large);
    Bytes refused;
    // The zero byte spends the first reply without changing it, so that status 3 lands on the
    // second escape, the read.
    AddBytes(refused, Reply(0, 0, {}, {}));
    AddBytes(refused, Reply(2, 3, {}, {}));
    Write("escape_profile", "read_refused", refused);
    Bytes rewritten;
    AddBytes(rewritten, Reply(0, 0, {}, {}));
    // Control 12 is 4 | 8: the output record is replaced and the 32-byte database record is
    // written into the caller's buffer.
    AddBytes(rewritten, Reply(12, 0, Words({64, 40}, 64), Record({{"TDM", u"2"}})));
    Write("escape_profile", "record_rewritten", rewritten);

    // Display targets: the flags byte, then the count reply and the entries reply.
    Bytes targets = {0};
    AddBytes(targets, Reply(4, 0, Words({2, 0}, 64), {}));
    AddBytes(targets, Reply(12, 0, Words({2, 0}, 64), Words({0, 0, 0, 0, 0, 1}, 128)));
    Write("escape_display_targets", "two_targets", targets);
    Bytes more = {1};
    // The two replies disagree: the first announces 1 target, the second reports 9.
    AddBytes(more, Reply(4, 0, Words({1, 0}, 64), {}));
    AddBytes(more, Reply(4, 0, Words({9, 0}, 64), {}));
    Write("escape_display_targets", "more_written", more);
    Write("escape_display_targets", "served", {8});

    // GPU state: the reply {32, state}.
    for (uint32_t state : {4u, 12u, 20u}) {
        Write("escape_migration", "state" + std::to_string(state), Reply(4, 0, Words({32, state}, 32), {}));
    }
    // Control 3 fails the call and also sets the status word to 1; no output bytes follow.
    Write("escape_migration", "failed", Reply(3, 1, {}, {}));
}

void Records() {
    Write("profile_record", "pseudo_exe",
          Record({{"TDM", u"4"}, {"TDM_EXE", u"Games:Seed.exe"}, {"AntiStuttering", u"x::1"}}));
    Write("profile_record", "limiter",
          Record({{"Tars_PFEnable", u"1"}, {"Tars_Level", u"a::3"}, {"Tars_MinFRate", u"0x1e"},
                  {"Tars_MaxFRate", u"144"}, {"Tars_LdThresh", u"010"}}));
    Write("profile_record", "forced", Record({{"TDM", u"5"}, {"Swiftlatch", u"on::1"}}));
}

// Registry values: selector, name (settings word index or units), u16 size, data.
Bytes Value(uint8_t selector, uint8_t nameIndex, const Bytes& data) {
    // Bit 4 is forced on, so the name is always one index byte. The selector's type bits must not
    // be 7, because that announces an extra type byte which isn't written here.
    Bytes b;
    Add8(b, uint8_t(selector | 0x10));
    Add8(b, nameIndex);
    Add16(b, uint16_t(data.size()));
    AddBytes(b, data);
    return b;
}

Bytes Utf16(const std::u16string& text, bool terminated) {
    Bytes b;
    for (char16_t c : text) Add16(b, uint16_t(c));
    if (terminated) Add16(b, 0);
    return b;
}

void Settings() {
    // Words 13, 14 (rows 9, 10), 151 (row 147), 208 (row 204) and the names after the table.
    Bytes values;
    AddBytes(values, Value(1, 9, Utf16(u"3", true)));             // REG_SZ in TDN
    AddBytes(values, Value(1, 10, Utf16(u"0x10", true)));
    AddBytes(values, Value(1, 147, Utf16(u"4294967295", true)));
    AddBytes(values, Value(1, 204, Utf16(u"-1", true)));
    // Selector 2 is type 1, REG_BINARY, with bit 0 clear for the key itself. The text has no
    // terminator, so its end is known only from the byte count.
    AddBytes(values, Value(2, 227, Utf16(u"7", false)));          // REG_BINARY in the key
    AddBytes(values, Value(2 | 1, 228, Utf16(u"1", true)));
    // The vendor names (REG_MULTI_SZ) and the probe's override (REG_SZ below "UMD\TDN").
    Bytes probe;
    Bytes vendorNames = Utf16(u"C:\\Drv\\zuvuxp64.dll", true);
    for (int i = 0; i < 3; ++i) AddBytes(vendorNames, Utf16(u"C:\\Drv\\qelxx64.dll", true));
    // Each string already ends in its own zero; this extra one closes the REG_MULTI_SZ list.
    Add16(vendorNames, 0);
    AddBytes(probe, Value(3 << 1, 231, vendorNames));
    // The same name gets "1" under "UMD\TDN" and "0" under "TDN", so the value read shows which
    // subkey was used.
    AddBytes(probe, Value(0x20, 233, Utf16(u"1", true)));
    AddBytes(probe, Value(1, 233, Utf16(u"0", true)));
    for (const char* target : {"settings_registry", "settings_runtime"}) {
        Write(target, "words", values);
        Write(target, "vendor_names", probe);
        Write(target, "binary", Value(2, 229, Utf16(u"1", false)));
        // Built by hand because Value can't spell out a name: bit 4 is clear, so a length of 3 and
        // the units of "A_X" follow. The four data bytes are typed REG_MULTI_SZ but contain no
        // terminator.
        Bytes raw = {uint8_t((3 << 1) | 1), 3, 'A', 0, '_', 0, 'X', 0};
        Add16(raw, 4);
        AddBytes(raw, Words({0x12345678}, 4));
        Write(target, "named", raw);
    }

    // Runtime answers: control, u16 count, bytes, [status], [output size].
    auto answer = [](uint8_t control, const Bytes& bytes, uint32_t status, uint32_t size) {
        // Unlike in Reply, the optional status and size come after the bytes.
        Bytes b;
        Add8(b, control);
        Add16(b, uint16_t(bytes.size()));
        AddBytes(b, bytes);
        if (control & 2) Add32(b, status);
        if (control & 4) Add32(b, size);
        return b;
    };
    Bytes names;
    AddBytes(names, answer(0, Utf16(u"C:\\Drv\\zuvuxp64.dll", true), 0, 0));
    AddBytes(names, answer(0, Utf16(u"1", true), 0, 0));
    Write("runtime_registry", "names", names);
    // Control 6 sets both words: status 1 and an output size 16 short of 2^32, so adding 16 or
    // more to it in 32 bits wraps. Only 6 bytes are really supplied.
    Write("runtime_registry", "overflow", answer(6, Utf16(u"abc", false), 1, 0xFFFFFFF0u));
    // The call succeeds and claims 100000 bytes, though the answer supplies 6.
    Write("runtime_registry", "lying_size", answer(4, Utf16(u"12", true), 0, 100000));
    Write("runtime_registry", "served", {});
    // A status word outside the status names, for every query it reaches.
    Bytes words;
    // Eight answers with statuses 4 to 11, one for each query in turn.
    for (int i = 0; i < 8; ++i) AddBytes(words, answer(2, Utf16(u"1", true), 4u + uint32_t(i), 0));
    Write("runtime_registry", "status_words", words);
}

void Files() {
    WriteText("registry_file", "values",
              "# the driver key\n"
              "[HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000]\n"
              "FennoryxAI=dword:0x1\n"
              "D3DVendorName=multi:C:\\Drv\\zuvuxp64.dll|C:\\Drv\\qelxx64.dll\n"
              "[HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000\\TDN]\n"
              "02c43c4c9b4db932500b48f45b770b988d21e954=sz:1\n"
              "AntiStuttering=hex:31 00 00 00\n"
              "Big=qword:0xFFFFFFFFFFFFFFFF\n");
    WriteText("registry_file", "bad_line", "[HKCU\\Software]\n@=sz:x\nnot a value\n");
    WriteText("topology_file", "switchable",
              "kind = 3\ncount = 2\nflags = 0x606\nhighPerfGpu = 1\nswitchMode = 2\ninterfaceVersion = 0x2600\n"
              "gpu0.family = 0\ngpu1.family = 141\ngpu1.revision = 40\ngpu1.driverName = drv\n"
              "gpu1.vendorDir = C:\\Vendor\\\ngpu1.detailFlags = 2\ngpu1.badCheckWord = 0\n");
    WriteText("topology_file", "linked4",
              "kind = 2\nlinkKind = 4\n# four GPUs\ngpu3.memory = 0x80000000\ngpu2.type = 1\ngpu0.deviceId = 0x7340\n");
    WriteText("topology_file", "bad", "kind = x\n");
    // The count is the largest 32-bit value, while only GPU 1 is described.
    WriteText("topology_file", "huge_count", "kind = 3\ncount = 4294967295\ngpu1.family = 141\n");
}

// The raw-input block's first 56 bytes: stamp, x at 8, y at 16, event count at 24, path at 48.
Bytes Snapshot(uint64_t stamp, int32_t x, int32_t y, int32_t events, int32_t distance) {
    // Must stay 56 bytes: snapshots are joined without separators and the target cuts its input
    // into blocks of one fixed length. Coordinates are stored as 32-bit two's complement with a
    // zero word after them, so -10 becomes F6 FF FF FF 00 00 00 00, not a sign-extended 64-bit
    // value.
    Bytes b;
    Add32(b, uint32_t(stamp));
    Add32(b, uint32_t(stamp >> 32));
    Add32(b, uint32_t(x));
    Add32(b, 0);
    Add32(b, uint32_t(y));
    Add32(b, 0);
    Add32(b, uint32_t(events));
    b.resize(48, 0);
    Add32(b, uint32_t(distance));
    Add32(b, 0);
    return b;
}

void Limiter() {
    Bytes motion;
    // Runs from stamp 11000 at (5, -3) to stamp 81000 at (40, -24), with the event count rising by
    // one each time.
    for (int i = 1; i <= 8; ++i) AddBytes(motion, Snapshot(1000 + uint64_t(i) * 10000, 5 * i, -3 * i, i, 256 * i));
    Write("limiter_input", "motion", motion);
    Bytes reversal;
    AddBytes(reversal, Snapshot(100, 10, 0, 1, 512));
    AddBytes(reversal, Snapshot(200, -10, 0, 2, 512));
    AddBytes(reversal, Snapshot(300, 10, 0, 3, 512));
    Write("limiter_input", "reversal", reversal);
    // Stamps at both ends of the counter's range.
    Bytes ends;
    // Read as signed, the first stamp is 15 below the maximum and the second 16 above the minimum:
    // a step of 32 unsigned, but a huge drop when signed. The third then goes back by 17 unsigned.
    AddBytes(ends, Snapshot(0x7FFFFFFFFFFFFFF0ull, 5, 0, 1, 512));
    AddBytes(ends, Snapshot(0x8000000000000010ull, -5, 0, 2, 1024));
    AddBytes(ends, Snapshot(0x7FFFFFFFFFFFFFFFull, 5, 0, 3, 2048));
    Write("limiter_input", "counter_ends", ends);
}

// The frame tables: a u16 size, the table (header count at +4, entries of 64 bytes), then the
// entry indices asked.
void FrameTables() {
    auto table = [](uint32_t count, uint32_t entries) {
        // The header's count and the entries really present are separate arguments, so a seed can
        // claim more than it holds. The total must fit the u16 size below, which allows at most
        // 1022 entries.
        Bytes t(64 + size_t(entries) * 64, 0);
        std::memcpy(&t[4], &count, 4);
        for (uint32_t i = 0; i < entries; ++i) {
            uint8_t* e = &t[64 + size_t(i) * 64];
            const uint32_t words[3] = {0x81u + i, i & 1u, 0x7u};
            std::memcpy(e, words, sizeof words);
        }
        Bytes b;
        Add16(b, uint16_t(t.size()));
        AddBytes(b, t);
        return b;
    };
    Bytes two = table(2, 2);
    // Index 2 is one past the last entry.
    for (uint32_t n : {0u, 1u, 2u}) Add32(two, n);
    Write("frame_tables", "two_entries", two);
    // A count far past the table's pages: the entries asked lie in memory that is not the table's.
    Bytes far = table(0xFFFFFFFFu, 1);
    // Each index is below the claimed count, so a check against the count alone lets them all
    // through. Only index 0 lies in the 128-byte table; entry 200 would start at byte 12864.
    for (uint32_t n : {0u, 200u, 0x10000u, 0xFFFFFFFEu}) Add32(far, n);
    Write("frame_tables", "count_past_the_pages", far);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    // Must precede the generators, which write through it. Their own order is free, as no two
    // write to the same target.
    g_root = argv[1];
    AdapterInformation();
    Escapes();
    FrameTables();
    Records();
    Settings();
    Files();
    Limiter();
    return 0;
}
