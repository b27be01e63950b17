// Topology files of the simulated kernel driver: numbers that fit their fields, messages with
// the file and line, bounded reads, and hostile counts that build nothing huge.
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// Copies the four bytes out because the offset need not be aligned for a UINT. The caller must
// keep offset + 4 within the vector, as nothing here checks it.
UINT Word(const std::vector<uint8_t>& b, size_t offset) {
    UINT v;
    std::memcpy(&v, &b[offset], sizeof v);
    return v;
}

// The cases sit on both sides of each limit: a deviceId of 0xFFFF (65535) is accepted and 65536 is
// refused.
TEST(TopologyFile, NumbersMustFitTheirFields) {
    struct Case {
        const char* line;
        const char* error;  // empty: accepted
    };
    // The 23-digit count would overflow even 64 bits, so it shows that a number too long to
    // convert is refused and not wrapped into range. Messages repeat the value as it was written,
    // so 0x100 is not turned into 256. Signs are refused even where the number itself would fit,
    // as in +2.
    const Case cases[] = {
        {"count = 4294967295", ""},
        {"count = 0xFFFFFFFF", ""},
        {"kind = 0xFFFFFFFF", ""},
        {"gpu0.deviceId = 0xFFFF", ""},
        {"count = -1", "line 2: count takes a number from 0 to 4294967295, not -1"},
        {"count = 4294967296", "line 2: count takes a number from 0 to 4294967295, not 4294967296"},
        {"count = 99999999999999999999999", "line 2: count takes a number from 0 to 4294967295, not 99999999999999999999999"},
        {"count = +2", "line 2: count takes a number from 0 to 4294967295, not +2"},
        {"count = 0x", "line 2: count takes a number from 0 to 4294967295, not 0x"},
        {"gpu0.deviceId = 65536", "line 2: gpu0.deviceId takes a number from 0 to 65535, not 65536"},
        {"gpu1.byte = 0x100", "line 2: gpu1.byte takes a number from 0 to 255, not 0x100"},
        {"gpu0.badCheckWord = 2", "line 2: gpu0.badCheckWord takes 0 or 1, not 2"},
        {"gpu8.family = 1", "line 2: bad GPU index in gpu8.family"},
        {"gpu-1.family = 1", "line 2: bad GPU index in gpu-1.family"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        simkmd::Topology t;
        std::string error;
        // A valid line comes first, so the line under test is the second one, as the expected
        // messages say.
        bool ok = simkmd::ParseTopologyText(std::string("kind = 2\n") + c.line + "\n", &t, &error);
        // An empty expected error makes the right side true, so one comparison covers accepted and
        // refused lines.
        EXPECT_EQ(ok, !*c.error);
        EXPECT_EQ(error, c.error);
    }
    simkmd::Topology t;
    std::string error;
    ASSERT_TRUE(simkmd::ParseTopologyText("count = 0xFFFFFFFF\nkind = 0xFFFFFFFF\n", &t, &error));
    EXPECT_EQ(*t.reportedCount, 0xFFFFFFFFu);
    // The kind is held as a signed number, so 0xFFFFFFFF is accepted and reads back as -1, while
    // the count keeps its unsigned value.
    EXPECT_EQ(t.kind, -1);
}

// Only the parse error carries a line number. The directory, the oversized file and the missing
// file fail before any line is parsed, so their messages have the path alone.
TEST(TopologyFile, FilesAreBoundedAndMessagesNameTheFileAndLine) {
    tdnwin32::ResetMachine();
    std::filesystem::path dir = std::filesystem::path(tdnwin32::RootDirectory()) / "topology-test";
    std::filesystem::create_directories(dir);
    std::string path = (dir / "bad.txt").string();
    std::ofstream(path) << "kind = 2\n# a comment\ncount = -1\n";
    struct Case {
        std::string path;
        std::string error;
    };
    // /dev/zero never ends and reports no useful size, so this case passes only if the limit is
    // applied while reading.
    const Case cases[] = {
        {path, path + ":3: count takes a number from 0 to 4294967295, not -1"},
        {dir.string(), dir.string() + ": is a directory"},
        {"/dev/zero", "/dev/zero: larger than " + std::to_string(simkmd::kMaxTopologyFileBytes) + " bytes"},
        {(dir / "missing").string(), (dir / "missing").string() + ": cannot open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        simkmd::Topology t;
        std::string error;
        EXPECT_FALSE(simkmd::LoadTopologyFile(c.path, &t, &error));
        EXPECT_EQ(error, c.error);
    }
    std::filesystem::remove_all(dir);
}

TEST(TopologyFile, HostileCountsBuildNoHugeForms) {
    simkmd::Install();
    simkmd::Reset();
    // The values start one above the limit, the smallest count that must be refused, and end at
    // the largest a UINT holds.
    for (UINT count : {simkmd::kMaxFormRecords + 1, 1000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        simkmd::Topology t = simkmd::LinkedTopology(2);
        // The reported count is set apart from the GPUs, so the topology still has two of them
        // whatever number it claims.
        t.reportedCount = count;
        EXPECT_TRUE(simkmd::BuildInfoForm608(t).empty());
        EXPECT_TRUE(simkmd::BuildInfoForm14848(t).empty());
        simkmd::SetTopology(t);
        // The block reports the count; a request of any larger size gets the block and zeros.
        std::vector<uint8_t> block(simkmd::kInfoBlockSize + 2 * simkmd::kRecord608, 0xEE);
        ASSERT_EQ(simkmd::ServeAdapterInfo(0, block.data(), UINT(block.size())), STATUS_SUCCESS);
        EXPECT_EQ(Word(block, 8), count);
        // The buffer was filled with 0xEE, so a zero just past the block proves that it was
        // written and not merely left alone.
        EXPECT_EQ(Word(block, simkmd::kInfoBlockSize), 0u);
    }
    simkmd::Topology t = simkmd::LinkedTopology(2);
    t.reportedCount = simkmd::kMaxFormRecords;
    // Exactly at the limit the form is still built, as the block followed by one record for each
    // reported GPU. The sizes are widened before the multiplication so that it is done in size_t.
    EXPECT_EQ(simkmd::BuildInfoForm608(t).size(),
              size_t(simkmd::kInfoBlockSize) + size_t(simkmd::kMaxFormRecords) * simkmd::kRecord608);
    simkmd::Reset();
}

}  // namespace
