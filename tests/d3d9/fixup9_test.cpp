// The fix-ups of the kernel driver's private adapter data on its way to the vendor adapters,
// checked on the bytes the simulated vendor adapters received.
#include "d3d9_fixture.h"

namespace d3d9test {
namespace {

constexpr UINT kHeader = 2400;
constexpr UINT kR608 = 608;
constexpr UINT kR14848 = 14848;

// Offset of GPU g's record behind the 2400-byte header: with records of 14848 bytes, record 1
// starts at 17248.
size_t Record(UINT size, unsigned g) { return kHeader + size_t(size) * g; }

// Adding the GPU's number makes each block tell whose it is: 0x60 gives bytes of 0x61 for GPU 1.
std::vector<uint8_t> Block(unsigned gpu, uint8_t value) { return std::vector<uint8_t>(1024, uint8_t(value + gpu)); }

// A valid capability block: window [start, end), one range, the given kind word.
std::vector<uint8_t> Caps(UINT64 start, UINT64 end, UINT64 rangeStart, UINT64 rangeSize, UINT kind = 7) {
    // All bytes after the one range stay zero, so two of these blocks with the same kind differ in
    // window and range alone and can merge if their windows overlap.
    std::vector<uint8_t> b(1024, 0);
    auto put32 = [&](size_t o, UINT v) { std::memcpy(&b[o], &v, 4); };
    auto put64 = [&](size_t o, UINT64 v) { std::memcpy(&b[o], &v, 8); };
    put32(0, 1);
    put32(4, kind);
    put64(8, start);
    put64(16, end);
    put32(40, 1);
    put64(44, rangeStart);
    put64(52, rangeSize);
    return b;
}

class Fixup9Test : public D3d9Test {
public:
    // The last block each vendor adapter received.
    std::vector<std::vector<uint8_t>> LastBlocks(size_t adapters) {
        // Takes the newest entries, one per adapter, since the log may hold earlier queries too.
        // With fewer entries than adapters it returns them all instead of letting the unsigned
        // difference wrap.
        std::vector<simgpu::AdapterInfoSeen9> seen = SeenBlocks();
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = seen.size() >= adapters ? seen.size() - adapters : 0; i < seen.size(); ++i)
            out.push_back(seen[i].bytes);
        return out;
    }
};

TEST_F(Fixup9Test, InAfrEveryGpuGetsGpu0sNameWithItsCheckWordRecomputed) {
    simkmd::Topology t = AfrPair();
    // GPU 0's name is the driver's registry key, which the probe reads from there.
    const std::string name0 = t.gpus[0].driverName;
    // Record 1 starts with another name, so finding GPU 0's there proves the copy.
    t.gpus[1].driverName = "GPU 1";
    Install(t);
    // Set before the open, because the checked queries are those the vendor adapters make while
    // opening.
    simgpu::SetAdapterInfoQuerySize9(kHeader + 2 * kR608);
    ASSERT_EQ(Open(), S_OK);
    const auto blocks = LastBlocks(2);
    ASSERT_EQ(blocks.size(), 2u);
    for (const std::vector<uint8_t>& b : blocks) {
        EXPECT_STREQ(reinterpret_cast<const char*>(&b[Record(kR608, 1) + 232]), name0.c_str());
        // The word is computed over the bytes as received: the one belonging to the name GPU 1
        // would no longer match.
        EXPECT_EQ(Word(b, Record(kR608, 1) + 12), simkmd::RecordCheckWord(&b[Record(kR608, 1)], kR608));
        EXPECT_STREQ(reinterpret_cast<const char*>(&b[Record(kR608, 0) + 232]), name0.c_str());
    }
}

TEST_F(Fixup9Test, TheMultiGpuAdapterGathersTheGroupIntoRecord0) {
    simkmd::Topology t = AfrPair();
    t.flags |= 1u;  // word 535 bit 0, handed to every record
    t.gpus[0].gpuByte = 0x12;
    t.gpus[1].gpuByte = 0x34;
    for (unsigned g = 0; g < 2; ++g) t.gpus[g].block2560 = Block(g, 0x60);
    Install(t);
    simgpu::SetAdapterInfoQuerySize9(kHeader + 2 * kR14848);
    ASSERT_EQ(Open(), S_OK);
    const auto blocks = LastBlocks(2);
    ASSERT_EQ(blocks.size(), 2u);
    for (const std::vector<uint8_t>& b : blocks) {
        // Record 0 now holds the number of GPUs at 1544 and one byte per GPU from 1548 on.
        EXPECT_EQ(Word(b, Record(kR14848, 0) + 1544), 2u);
        EXPECT_EQ(Word(b, Record(kR14848, 0) + 1540), 1u);
        EXPECT_EQ(b[Record(kR14848, 0) + 1548], 0x12);
        EXPECT_EQ(b[Record(kR14848, 0) + 1549], 0x34);
        EXPECT_EQ(Word(b, Record(kR14848, 0) + 1536) & 1u, 1u);
        EXPECT_EQ(Word(b, Record(kR14848, 1) + 1536) & 1u, 1u);
        // Record 0 has one 1024-byte slot per GPU from 2560 on. GPU 1's slot, 3584 to 4607, must
        // equal the block at 2560 in record 1, and its 0x61 rules out a copy of record 0's own
        // 0x60.
        const std::vector<uint8_t> gathered(b.begin() + Record(kR14848, 0) + 2560 + 1024,
                                            b.begin() + Record(kR14848, 0) + 2560 + 2048);
        const std::vector<uint8_t> own(b.begin() + Record(kR14848, 1) + 2560, b.begin() + Record(kR14848, 1) + 3584);
        EXPECT_EQ(gathered, own);
        EXPECT_EQ(gathered[0], 0x61);
    }
}

TEST_F(Fixup9Test, ALyingSizeWordFixesOnlyWhatLiesInTheBuffer) {
    simkmd::Topology t = AfrPair();
    t.sizeWord = kHeader + 2 * kR14848;  // in every form, also where the buffer is shorter
    Install(t);
    // The vendor asks for the header and record 0 only: record 1 does not exist in its buffer.
    const UINT size = kHeader + kR14848;
    simgpu::SetAdapterInfoQuerySize9(size);
    ASSERT_EQ(Open(), S_OK);
    for (const std::vector<uint8_t>& b : LastBlocks(2)) {
        ASSERT_EQ(b.size(), size);
        EXPECT_EQ(Word(b, Record(kR14848, 0) + 1544), 2u);
        // The copy from record 1 would have come from beyond the buffer: record 0 keeps zeros.
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + Record(kR14848, 0) + 3584, b.begin() + Record(kR14848, 0) + 4608),
                  std::vector<uint8_t>(1024, 0));
    }
}

TEST_F(Fixup9Test, OtherRecordSizesAndFailedQueriesPassUnchanged) {
    struct Case {
        const char* name;
        UINT querySize;
        bool failQuery;
    };
    // 4400 bytes fit neither record form, and 2400 holds no record. The failed query uses the
    // 14848 form, which would be fixed up on success, so that the failure alone keeps the bytes as
    // they are.
    const Case cases[] = {{"block alone", kHeader, false},
                          {"records of another size", kHeader + 2 * 1000, false},
                          {"failed query", kHeader + 2 * kR14848, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rt_.reset();
        simgpu::Reset9();
        simkmd::Topology t = AfrPair();
        t.sizeWord = c.querySize;
        Install(t);
        ASSERT_EQ(Open(), S_OK);
        // Size and failure are set after the open, so only the queries made next are affected.
        simgpu::SetAdapterInfoQuerySize9(c.querySize);
        if (c.failQuery) rt_->FailCallback("QueryAdapterInfoCb", 0, 2, E_OUTOFMEMORY);
        simgpu::QueryAdapterInfoNow9();
        const auto seen = SeenBlocks();
        ASSERT_GE(seen.size(), 2u);
        for (size_t i = seen.size() - 2; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].result, c.failQuery ? E_OUTOFMEMORY : S_OK);
            // The kernel driver is asked directly for the same size, so a single changed byte
            // shows. After a failure the vendor's buffer must still be zero.
            std::vector<uint8_t> expected(c.querySize, 0);
            if (!c.failQuery) {
                ASSERT_EQ(simkmd::ServeAdapterInfo(0, expected.data(), c.querySize), 0);
            }
            EXPECT_EQ(seen[i].bytes, expected);
        }
    }
}

TEST_F(Fixup9Test, RegistryQueriesAndMultisampleListsPassUntouchedInBothWays) {
    for (bool mgpu : {true, false}) {
        SCOPED_TRACE(mgpu ? "multi-GPU" : "single vendor adapter");
        rt_.reset();
        machine_ = std::make_unique<simrt::Machine>();
        simkmd::Reset();
        Install(mgpu ? AfrPair() : Group(2, 1));
        ASSERT_EQ(Open(), S_OK);
        // Drops the callbacks made while opening, so the counts below cover just the questions
        // asked next.
        rt_->ClearCallbacks();
        const std::vector<HRESULT> results = simgpu::AskRuntimeNow9();
        // Each vendor adapter asks three questions, so two adapters give six results and one gives
        // three.
        ASSERT_EQ(results.size(), mgpu ? 6u : 3u);
        for (size_t i = 0; i < results.size(); i += 3) {
            EXPECT_EQ(results[i], E_FAIL);  // the runtime's answer to a value it does not have
            EXPECT_EQ(results[i + 1], S_OK);
            EXPECT_EQ(results[i + 2], S_OK);
        }
        EXPECT_EQ(rt_->CallbackCount("QueryAdapterInfoCb2"), mgpu ? 2u : 1u);
        EXPECT_EQ(rt_->CallbackCount("GetMultisampleMethodListCb"), mgpu ? 2u : 1u);
        // The vendor's calls must reach the runtime with the runtime's own adapter handle.
        for (const simrt::Callback9& c : rt_->Callbacks()) EXPECT_EQ(c.handle, rt_->RuntimeAdapter());
        tdnwin32::SetHostExecutable(u"C:\\Program Files\\App\\app.exe");
    }
}

class Single9Test : public Fixup9Test {};

TEST_F(Single9Test, Record0OfThe608FormTellsTheGroupAndWhetherAPairIsMutuallyLinked) {
    struct Case {
        const char* name;
        uint8_t byte0, byte1;
        bool bit3;
    };
    const Case cases[] = {{"bytes 2 and 1", 2, 1, false}, {"bytes 3 and 3", 3, 3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rt_.reset();
        simgpu::Reset9();
        simkmd::Topology t = Group(2, 1);
        t.gpus[0].gpuByte = c.byte0;
        t.gpus[1].gpuByte = c.byte1;
        // Bit 3 starts as the opposite of what is expected, so the fix-up must clear it for bytes
        // 2 and 1 and set it for 3 and 3.
        t.gpus[0].flags500 = c.bit3 ? 0 : 1u << 3;
        Install(t);
        ASSERT_EQ(Open(), S_OK);
        ASSERT_EQ(simgpu::LiveAdapters9(), 1u);
        // The query the vendor makes while it is opened is not fixed up; a later one is.
        simgpu::SetAdapterInfoQuerySize9(kHeader + 2 * kR608);
        simgpu::QueryAdapterInfoNow9();
        const std::vector<uint8_t> b = SeenBlocks().back().bytes;
        EXPECT_EQ(Word(b, Record(kR608, 0) + 212), 2u);
        EXPECT_EQ(b[Record(kR608, 0) + 584], c.byte0);
        EXPECT_EQ(b[Record(kR608, 0) + 585], c.byte1);
        EXPECT_EQ((Word(b, Record(kR608, 0) + 500) >> 3) & 1u, c.bit3 ? 1u : 0u);
        // The changes above alter the record, so its check word must have been computed after
        // them.
        EXPECT_EQ(Word(b, Record(kR608, 0) + 12), simkmd::RecordCheckWord(&b[Record(kR608, 0)], kR608));
    }
}

TEST_F(Single9Test, CapabilityBlocksMergeIntoRecord0OnlyWhenEveryGpuMerges) {
    struct Case {
        const char* name;
        unsigned gpus;
        std::vector<std::vector<uint8_t>> caps;
        UINT64 windowStart, windowEnd;  // record 0's window afterwards
    };
    // Windows 0-100 and 50-200 intersect in 50-100. In the third case GPUs 0 and 1 would merge
    // just so, but GPU 2's kind is 9 instead of 7, and record 0 keeps its 0-100: a partial merge
    // must not be left behind. An all-zero block 0 stays zero.
    const Case cases[] = {
        {"two mergeable", 2, {Caps(0, 100, 0, 16), Caps(50, 200, 16, 16)}, 50, 100},
        {"record 0 not valid", 2, {std::vector<uint8_t>(1024, 0), Caps(50, 200, 0, 16)}, 0, 0},
        {"third differs", 3, {Caps(0, 100, 0, 16), Caps(50, 200, 16, 16), Caps(0, 100, 0, 16, 9)}, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rt_.reset();
        simgpu::Reset9();
        simkmd::Topology t = Group(c.gpus, 1);
        for (unsigned g = 0; g < c.gpus; ++g) {
            t.gpus[g].capsBlock = c.caps[g];
            t.gpus[g].block2560 = Block(g, 0x70);
        }
        Install(t);
        ASSERT_EQ(Open(), S_OK);
        const UINT size = kHeader + c.gpus * kR14848;
        simgpu::SetAdapterInfoQuerySize9(size);
        simgpu::QueryAdapterInfoNow9();
        const std::vector<uint8_t> b = SeenBlocks().back().bytes;
        ASSERT_EQ(b.size(), size);
        // The capability block lies at 10752 in a record of 14848, with its window at 8 and 16.
        const size_t caps0 = Record(kR14848, 0) + 10752;
        UINT64 start = 0, end = 0;
        std::memcpy(&start, &b[caps0 + 8], 8);
        std::memcpy(&end, &b[caps0 + 16], 8);
        EXPECT_EQ(start, c.windowStart);
        EXPECT_EQ(end, c.windowEnd);
        if (c.name == std::string("two mergeable")) {
            EXPECT_EQ(Word(b, caps0 + 40), 1u);  // (0, 16) and (16, 16) touch: one range (0, 32)
            UINT64 size0 = 0;
            std::memcpy(&size0, &b[caps0 + 52], 8);
            EXPECT_EQ(size0, 32u);
        }
        // The per-GPU blocks at 2560 are gathered whatever the merge gave.
        for (unsigned g = 1; g < c.gpus; ++g) {
            // Slot 0 is record 0's own block, so the check starts with GPU 1. With three GPUs, GPU
            // 2's block lands at 2560 + 2048 = 4608.
            const size_t at = Record(kR14848, 0) + 2560 + 1024 * g;
            const size_t own = Record(kR14848, g) + 2560;
            EXPECT_EQ(std::vector<uint8_t>(b.begin() + at, b.begin() + at + 1024),
                      std::vector<uint8_t>(b.begin() + own, b.begin() + own + 1024)) << g;
            EXPECT_EQ(b[at], 0x70 + g) << g;
        }
    }
}

}  // namespace
}  // namespace d3d9test
