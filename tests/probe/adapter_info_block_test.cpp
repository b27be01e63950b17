// The simulated kernel driver's adapter-information forms: sizes, check words and the topology
// file, as the kernel driver answers them for 1 to 8 GPUs.
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds the simulated driver's answers in memory and reads them back as raw bytes at fixed
// offsets. A form is the 2400-byte block followed by one record of 608 or 14848 bytes for each
// GPU. The builders are checked first, then the call that serves their output for the topology set
// last, and finally the text parser that fills a topology. The helper below copies the dword
// because a byte vector promises no alignment at an offset; it checks no bounds, so the offset
// must lie inside the vector.
UINT Word(const std::vector<uint8_t>& b, size_t offset) {
    UINT v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

TEST(AdapterInfoBlock, FormsOfOneToEightGpusCarryValidCheckWords) {
    for (unsigned n = 1; n <= 8; ++n) {
        simkmd::Topology t = simkmd::LinkedTopology(n, 150, 3);
        // Only the group of eight gets a bad check word, on its last GPU, so the loop below sees
        // both sound and bad records.
        t.gpus[n - 1].badCheckWord = n == 8;
        std::vector<uint8_t> block = simkmd::BuildInfoBlock(t);
        std::vector<uint8_t> f608 = simkmd::BuildInfoForm608(t);
        std::vector<uint8_t> f14848 = simkmd::BuildInfoForm14848(t);
        // The sizes are asserted because the offsets read below rely on them. Two GPUs, for
        // example, give 2400 + 2 * 608 = 3616 bytes.
        ASSERT_EQ(block.size(), 2400u);
        ASSERT_EQ(f608.size(), 2400u + n * 608);
        ASSERT_EQ(f14848.size(), 2400u + n * 14848);
        EXPECT_EQ(Word(block, 4), n == 1 ? 1u : 2u);
        EXPECT_EQ(Word(block, 8), n);
        // The header of a form is the block, but for its size word (the dword at 2396).
        EXPECT_EQ(std::vector<uint8_t>(f608.begin(), f608.begin() + 2396),
                  std::vector<uint8_t>(block.begin(), block.begin() + 2396));
        EXPECT_EQ(Word(block, 2396), 2400u);
        EXPECT_EQ(Word(f608, 2396), f608.size());
        EXPECT_EQ(Word(f14848, 2396), f14848.size());
        // The per-GPU arrays hold four GPUs: the fifth GPU's family would lie in the GPU bytes.
        EXPECT_EQ(Word(block, 2144 + 4 * 3), n >= 4 ? 150u : 0u);
        // The family array starts at 2144 and holds four dwords, so 2160 is the first byte behind
        // it. A fifth family of 150 would show up here as a nonzero byte.
        EXPECT_EQ(block[2160], 0);
        for (unsigned g = 0; g < n; ++g) {
            const uint8_t* record = f608.data() + 2400 + g * 608;
            UINT expected = simkmd::RecordCheckWord(record, 608);
            bool bad = n == 8 && g == 7;
            // The dword at offset 12 of a record must equal the sum worked out again from its 608
            // bytes, except for the record spoiled above.
            EXPECT_EQ(Word(f608, 2400 + g * 608 + 12) == expected, !bad) << n << " " << g;
        }
    }
}

TEST(AdapterInfoBlock, TheKernelDriverAnswersEachFormForItsExactSize) {
    tdnwin32::ResetMachine();
    simkmd::Install();
    simkmd::Reset();
    simkmd::Topology t = simkmd::LinkedTopology(3);
    t.gpus[2].word84 = 0x84;
    simkmd::SetTopology(t);
    std::vector<uint8_t> buffer(2400 + 3 * 608);
    ASSERT_EQ(simkmd::ServeAdapterInfo(0, buffer.data(), UINT(buffer.size())), STATUS_SUCCESS);
    EXPECT_EQ(buffer, simkmd::BuildInfoForm608(t));
    // The third record starts at 2400 + 2 * 608 = 3616, so its word 84 is at 3700. Finding the
    // value there shows that records follow in GPU order.
    EXPECT_EQ(Word(buffer, 2400 + 2 * 608 + 84), 0x84u);
    // The 0xEE filling makes sure the zeros behind the block were written by the call and were not
    // there before.
    std::vector<uint8_t> other(2400 + 2 * 608, 0xEE);  // not a form of this count: block, then zeros
    ASSERT_EQ(simkmd::ServeAdapterInfo(0, other.data(), UINT(other.size())), STATUS_SUCCESS);
    EXPECT_EQ(Word(other, 2400), 0u);
    // The topology is shared by the whole process, so it must not stay set for a later test.
    simkmd::Reset();
}

TEST(AdapterInfoBlock, TopologyFiles) {
    simkmd::Topology t;
    std::string error;
    ASSERT_TRUE(simkmd::ParseTopologyText("# two GPUs, GPU 0 foreign\n"
                                          "kind = 3\nflags = 0x206\ninterfaceVersion = 0x2600\n"
                                          "gpu0.family = 0\ngpu1.family = 141\ngpu1.revision = 40\n"
                                          "gpu1.driverName = zuvuxp64.dll\ngpu1.badCheckWord = 1\n",
                                          &t, &error))
        << error;
    EXPECT_EQ(t.kind, 3);
    EXPECT_EQ(t.flags, 0x206u);
    EXPECT_EQ(t.kmdInterfaceVersion, 0x2600u);
    // The text has no count line; the highest GPU index named gives the size. It is asserted
    // before the elements are used.
    ASSERT_EQ(t.gpus.size(), 2u);
    EXPECT_EQ(t.gpus[0].chipFamily, 0u);
    EXPECT_EQ(t.gpus[1].chipRevision, 40u);
    EXPECT_EQ(t.gpus[1].driverName, "zuvuxp64.dll");
    EXPECT_TRUE(t.gpus[1].badCheckWord);

    const char* bad[] = {"kind = two\n", "gpu9.family = 1\n", "colour = 3\n", "gpu0.shade = 1\n", "no equals\n"};
    for (const char* text : bad) {
        // Cleared so that the message of the previous text cannot satisfy the check.
        error.clear();
        EXPECT_FALSE(simkmd::ParseTopologyText(std::string("kind = 2\n") + text, &t, &error)) << text;
        EXPECT_EQ(error.rfind("line 2:", 0), 0u) << error;
    }
}

}  // namespace
