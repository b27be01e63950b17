// The format code space of the Direct3D 10/11 boundary: every format there and back, and the
// codes at the edges of the tables.
#include "d3d10/format_translator.h"

#include <gtest/gtest.h>

#include <set>

namespace tdn {
namespace {

// The first character lands in the lowest byte, so "NV12" gives 0x3231564E. Each character goes
// through BYTE first, so that a negative char is not sign-extended over the other bytes.
constexpr UINT FourCc(const char (&s)[5]) {
    return UINT(BYTE(s[0])) | UINT(BYTE(s[1])) << 8 | UINT(BYTE(s[2])) << 16 | UINT(BYTE(s[3])) << 24;
}

// Each test gets its own translator from new, so TearDown passes 1 to Destroy. The placement test
// at the end passes 0, because its object does not live on the heap.
class FormatTranslatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        translator = new FormatTranslator10(nullptr);
        ASSERT_NE(translator, nullptr);
    }
    void TearDown() override { translator->Destroy(1); }
    FormatTranslator10* translator = nullptr;
};

TEST_F(FormatTranslatorTest, EveryFormatWithACodeComesBackAndCodesAreDistinct) {
    const std::set<UINT> withoutCode = {0, 101, 102, 104, 105, 108, 109, 112};
    std::set<UINT> codes;
    UINT privateCodes = 0;
    for (UINT f = 0; f <= 115; ++f) {
        const UINT code = DxgiFormatToDdiFormat(DXGI_FORMAT(f));
        if (withoutCode.count(f)) {
            EXPECT_EQ(code, 0u) << "format " << f;
            continue;
        }
        ASSERT_NE(code, 0u) << "format " << f;
        EXPECT_TRUE(codes.insert(code).second) << "format " << f << " shares code " << code;
        EXPECT_EQ(translator->MapFormat(code), f) << "format " << f << " code " << code;
        if (code >= kFirstPrivateFormatCode && code <= kLastPrivateFormatCode) ++privateCodes;
    }
    // The loop covers 116 formats, 0 to 115, and eight have no code, which leaves 108: 79 in the
    // private range and 29 outside it.
    EXPECT_EQ(privateCodes, 79u);
    EXPECT_EQ(codes.size(), 79u + 29u);
}

// Formats whose code lies outside the private range are skipped and leave last alone. The private
// codes run from 350 for format 1 to 428 for format 99, which is room for exactly 79.
TEST_F(FormatTranslatorTest, PrivateCodesRiseWithTheFormat) {
    UINT last = 0;
    for (UINT f = 1; f <= 99; ++f) {
        const UINT code = DxgiFormatToDdiFormat(DXGI_FORMAT(f));
        if (code < kFirstPrivateFormatCode || code > kLastPrivateFormatCode) continue;
        EXPECT_GT(code, last) << "format " << f;
        last = code;
    }
    EXPECT_EQ(last, 428u);
}

struct Edge {
    UINT dxgi;
    UINT code;
};

TEST_F(FormatTranslatorTest, EdgeValuesBothWays) {
    const Edge toCode[] = {
        {87, 21},  {71, 405}, {99, 428}, {100, FourCc("AYUV")}, {1, 350},  {104, 0},
        {116, 0},  {0, 0},    {0xFFFFFFFF, 0}, {45, 74}, {68, FourCc("RGBG")}, {115, 26},
    };
    for (const Edge& e : toCode) {
        EXPECT_EQ(DxgiFormatToDdiFormat(DXGI_FORMAT(e.dxgi)), e.code) << "format " << e.dxgi;
    }
    // Here dxgi is the expected answer and code the input. Codes 349 and 429 lie just outside the
    // private range and give 0, as does DXT1: format 71 travels as 405, not as that four-character
    // code.
    const Edge toFormat[] = {
        {87, 21}, {45, 74}, {0, 75}, {0, 349}, {0, 429}, {1, 350}, {99, 428},
        {0, 0},   {103, FourCc("NV12")}, {0, FourCc("DXT1")}, {0, 0xFFFFFFFF},
    };
    for (const Edge& e : toFormat) {
        EXPECT_EQ(translator->MapFormat(e.code), e.dxgi) << "code " << e.code;
    }
}

TEST(FormatTranslatorLife, AnswersThroughTheBaseAndDestroysWithoutFreeingWhenAsked) {
    alignas(FormatTranslator10) BYTE place[sizeof(FormatTranslator10)];
    MgpuFormatTranslator* t = ::new (place) FormatTranslator10(nullptr);
    EXPECT_EQ(t->MapFormat(21), 87u);
    EXPECT_EQ(t->SelfCheck(), 0u);
    t->Destroy(0);  // the object's memory is the caller's here
}

}  // namespace
}  // namespace tdn
