// The GPU under the simulated Direct3D 9 driver, run on command buffers the test writes: what
// each command does to the allocations' bytes, and malformed buffers stopped in bounds.
#include "simgpu/d3d9.h"
#include "simgpu/simgpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

// The driver's records, written as the driver writes them.
enum : uint32_t { kUpload = 1, kClear = 2, kDraw = 3, kBlt = 4 };

constexpr uint32_t kOwnSize = 0xFFFFFFFF;

struct Commands {
    std::vector<uint8_t> bytes;
    // `size` is the record's size word as written; by default the words' own.
    void Add(uint32_t op, const std::vector<uint32_t>& words, uint32_t size = kOwnSize) {
        const uint32_t header[2] = {op, size != kOwnSize ? size : uint32_t(8 + 4 * words.size())};
        const auto* h = reinterpret_cast<const uint8_t*>(header);
        bytes.insert(bytes.end(), h, h + sizeof header);
        const auto* w = reinterpret_cast<const uint8_t*>(words.data());
        bytes.insert(bytes.end(), w, w + 4 * words.size());
    }
};

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Allocations 1 (a 4x4 A8R8G8B8 image), 2 (a 2x2 one) and 3 (a buffer of two triangles covering
// the whole target, white).
class Gpu9 : public testing::Test {
protected:
    void SetUp() override {
        simgpu::Reset();
        memory_[1].assign(4 * 4 * 4, 0);
        memory_[2].assign(2 * 2 * 4, 0);
        const simgpu::Vertex quad[6] = {{-1, 1, 0, 0, 1, 1, 1, 1}, {1, 1, 1, 0, 1, 1, 1, 1}, {-1, -1, 0, 1, 1, 1, 1, 1},
                                        {1, 1, 1, 0, 1, 1, 1, 1},  {1, -1, 1, 1, 1, 1, 1, 1}, {-1, -1, 0, 1, 1, 1, 1, 1}};
        memory_[3].assign(reinterpret_cast<const uint8_t*>(quad), reinterpret_cast<const uint8_t*>(quad) + sizeof quad);
    }
    HRESULT Run(const Commands& c, unsigned node = 0) {
        return simgpu::Execute9(node, c.bytes.data(), c.bytes.size(), list_, [this](D3DKMT_HANDLE h) {
            simgpu::Surface9 s;
            auto it = memory_.find(h);
            if (it == memory_.end()) return s;
            s.bytes = it->second.data();
            s.size = it->second.size();
            if (h != 3) s.width = s.height = h == 1 ? 4 : 2, s.format = 21;
            return s;
        });
    }
    uint32_t Texel(D3DKMT_HANDLE h, size_t i) const {
        uint32_t v;
        std::memcpy(&v, memory_.at(h).data() + 4 * i, 4);
        return v;
    }
    std::vector<D3DKMT_HANDLE> list_ = {1, 2, 3};
    std::map<D3DKMT_HANDLE, std::vector<uint8_t>> memory_;
};

TEST_F(Gpu9, CommandsWriteTheAllocationsTheListNames) {
    Commands c;
    c.Add(kClear, {1, 0xFF204060});  // list entry 1: allocation 2
    c.Add(kUpload, {0, 4, 0x11223344});
    // The whole 4x4 target of entry 0, white vertices times no texture plus the constant.
    c.Add(kDraw, {0, 0xFFFFFFFF, 2, 32, 0, 0, 6, 4, 0, 0, 0, 0, Bits(-0.5f), Bits(-0.5f), Bits(-0.5f), 0});
    c.Add(kBlt, {0, 1, 0, 0, 4, 4, 0, 0, 1, 1});  // the 4x4 image into texel (0,0) of the 2x2
    ASSERT_EQ(Run(c), S_OK);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(Texel(1, i), 0xFF808080u) << i;  // 1 - 0.5 in every channel
    EXPECT_EQ(Texel(2, 0), 0xFF808080u);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(Texel(2, i), 0xFF204060u) << i;
}

// A clear of a rectangle writes only the texels inside both it and the target.
TEST_F(Gpu9, AClearOfARectangleStaysWithinItAndTheTarget) {
    Commands c;
    c.Add(kClear, {0, 0xFF000000});
    c.Add(kClear, {0, 0xFF0000FF, 1, 2, 3, 99});               // columns 1-2 of rows 2-3
    c.Add(kClear, {0, 0xFFFF0000, uint32_t(-5), uint32_t(-5), 1, 1});  // texel (0,0) only
    c.Add(kClear, {0, 0xFF00FF00, 3, 3, 2, 2});                 // empty
    ASSERT_EQ(Run(c), S_OK);
    for (size_t y = 0; y < 4; ++y)
        for (size_t x = 0; x < 4; ++x) {
            uint32_t expected = 0xFF000000;
            if (x == 0 && y == 0) expected = 0xFFFF0000;
            if (x >= 1 && x <= 2 && y >= 2) expected = 0xFF0000FF;
            EXPECT_EQ(Texel(1, y * 4 + x), expected) << x << "," << y;
        }
    Commands shortRect;
    shortRect.Add(kClear, {0, 0xFFFFFFFF, 0, 0, 4});  // a rectangle of three words
    EXPECT_EQ(Run(shortRect), E_INVALIDARG);
}

TEST_F(Gpu9, MalformedBuffersStopInBoundsAndKeepWhatRanBefore) {
    struct Case {
        const char* name;
        Commands commands;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, auto build) {
        Case c{name, {}};
        c.commands.Add(kClear, {1, 0xFFFFFFFF});
        build(c.commands);
        cases.push_back(c);
    };
    add("record of size 0", [](Commands& c) { c.Add(kClear, {0, 0}, 0); });
    add("record past the buffer", [](Commands& c) { c.Add(kClear, {0, 0}, 4096); });
    add("unaligned record", [](Commands& c) { c.Add(kClear, {0, 0}, 14); });
    add("unknown operation", [](Commands& c) { c.Add(99, {0, 0}); });
    add("index past the list", [](Commands& c) { c.Add(kClear, {3, 0}); });
    add("upload past the memory", [](Commands& c) { c.Add(kUpload, {1, 14, 0xAAAAAAAA}); });
    add("upload at a huge offset", [](Commands& c) { c.Add(kUpload, {1, 0xFFFFFFF0, 0xAAAAAAAA}); });
    add("clear of a buffer", [](Commands& c) { c.Add(kClear, {2, 0}); });
    add("blit of an empty rectangle", [](Commands& c) { c.Add(kBlt, {0, 1, 0, 0, 0, 4, 0, 0, 2, 2}); });
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        memory_[2].assign(16, 0);
        memory_[1].assign(64, 0x5A);
        EXPECT_EQ(Run(c.commands), E_INVALIDARG);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Texel(2, i), 0xFFFFFFFFu);  // the first record ran
        EXPECT_EQ(memory_[1], std::vector<uint8_t>(64, 0x5A));               // the bad one wrote nothing
    }
}

TEST_F(Gpu9, ADrawOfMoreVerticesThanTheBufferHoldsEndsWithTheBuffer) {
    Commands c;
    c.Add(kDraw, {0, 0xFFFFFFFF, 2, 32, 0, 0, 0xFFFFFFFF, 4, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(Run(c), S_OK);  // returns at once: two triangles, the rest unread
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(Texel(1, i), 0xFFFFFFFFu) << i;
}

}  // namespace
