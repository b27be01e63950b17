// The status display's text bitmap: the font image, the bitmap's making, and where the lines and
// their characters land in its pixels.
#include "policy/hud_text.h"

#include "win32/failpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace tdn;

// Checks that the status display's text ends up as the right pixels in its bitmap. FontPixel reads
// the expected pixel from the font image and HoldsGlyph compares a whole cell of a bitmap with it,
// so the drawing tests need no stored pictures. Those tests create a surface, give Init a
// description, draw, and then read the pixels and the cursor fields; Init has to succeed before
// anything is drawn. Since the font image is itself the expected value there, a test of its own
// checks the image first.
constexpr UINT kBackground = 0xC0000000u;
// The same colour as kBackground: 192 is 0xC0, the last component here and the top byte of a
// pixel.
constexpr UINT kBlackA192[4] = {0, 0, 0, 192};

// The font pixel (x, y) of the glyph of character c.
UINT FontPixel(char c, UINT x, UINT y) {
    // The glyphs lie side by side in one strip, so y steps by the strip's width and the character
    // picks the column. The cast to BYTE keeps a char above 0x7F from going negative. A c below
    // kHudFirstGlyph would wrap the unsigned subtraction.
    return HudFontPixels()[size_t(y) * kHudFontWidth + (UINT(BYTE(c)) - kHudFirstGlyph) * kHudGlyphWidth + x];
}

struct SurfaceHolder {
    // Made with the holder and given back by its destructor, which also runs when a failing ASSERT
    // leaves the test early.
    HudTextSurface* s = HudTextSurface::Create();
    ~SurfaceHolder() { HudTextSurface::Destroy(s); }
};

// The bitmap's 9 x 20 block at (x, y) as the font's glyph of c.
::testing::AssertionResult HoldsGlyph(const HudTextSurface* s, UINT x, UINT y, char c) {
    // Stops at the first pixel that differs and names it. The whole cell must lie inside the
    // bitmap, as the index is not checked here.
    for (UINT gy = 0; gy < kHudGlyphHeight; ++gy) {
        for (UINT gx = 0; gx < kHudGlyphWidth; ++gx) {
            const UINT got = s->Pixels[size_t(y + gy) * s->Width + x + gx];
            if (got != FontPixel(c, gx, gy)) {
                return ::testing::AssertionFailure() << "pixel " << gx << "," << gy << " of the cell at " << x << ","
                                                     << y << " is 0x" << std::hex << got << ", not '" << c << "'";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(HudFontTest, GlyphsKeepToTheirRowsAndColours) {
    // The crossbar of "A": the background, a left edge, five white pixels, a right edge.
    const UINT crossbar[kHudGlyphWidth] = {kBackground, 0xFF4999FFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                           0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF9949u, kBackground};
    for (UINT x = 0; x < kHudGlyphWidth; ++x) EXPECT_EQ(FontPixel('A', x, 11), crossbar[x]) << x;
    // Ends at 0x7E: with a signed char, a bound of 0x7F would never be passed and the loop would
    // not end.
    for (char c = 0x20; c <= 0x7E; ++c) {
        SCOPED_TRACE(std::string(1, c));
        UINT strokes = 0;
        for (UINT y = 0; y < kHudGlyphHeight; ++y) {
            for (UINT x = 0; x < kHudGlyphWidth; ++x) {
                const UINT p = FontPixel(c, x, y);
                if (p == kBackground) continue;
                ++strokes;
                EXPECT_EQ(p >> 24, 0xFFu) << "strokes are opaque";
                // Rows 0 to 2 and 18 to 19 stay background, which leaves five clear rows between
                // the strokes of two lines.
                EXPECT_TRUE(y >= 3 && y <= 17) << "row " << y;
            }
        }
        // Holds both ways: the space has no strokes, and a printable character without strokes
        // fails too.
        EXPECT_EQ(strokes == 0, c == ' ') << "only the space is empty";
    }
}

TEST(HudTextSurfaceTest, InitSizesTheBitmapOrRefusesIt) {
    struct Case {
        const char* name;
        UINT width, height, margin;
        UINT ok, columns, rows;
    };
    // With cells of 9 x 20, (1370 - 2 * 10) / 9 gives 150 columns and (80 - 2 * 10) / 20 gives 3
    // rows. A width of 20 leaves 0 pixels between the margins. The last size needs 0x10000 *
    // 0x10000 * 4 = 2^34 bytes, which 32 bits would cut to 0.
    const Case cases[] = {
        {"the status display's bitmap", 1370, 80, 10, 1, 150, 3},
        {"no room inside the margins", 20, 80, 10, 0, 0, 0},
        {"no height", 100, 0, 0, 0, 0, 0},
        {"a size of more than 32 bits of bytes", 0x10000, 0x10000, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SurfaceHolder h;
        ASSERT_NE(h.s, nullptr);
        const HudTextSurfaceDesc desc = {c.width, c.height, c.margin, 0, kBlackA192};
        ASSERT_EQ(h.s->Init(&desc), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(h.s->Columns, c.columns);
        EXPECT_EQ(h.s->Rows, c.rows);
        EXPECT_EQ(h.s->Pitch, c.width * 4);
        EXPECT_EQ(h.s->Format, 21);
        std::vector<UINT> all(h.s->Pixels, h.s->Pixels + size_t(c.width) * c.height);
        EXPECT_EQ(std::count(all.begin(), all.end(), kBackground), ptrdiff_t(all.size())) << "filled with the colour";
    }
}

TEST(HudTextSurfaceTest, InitWithoutMemoryForThePixelsFails) {
    SurfaceHolder h;
    ASSERT_NE(h.s, nullptr);
    const HudTextSurfaceDesc desc = {1370, 80, 10, 0, kBlackA192};
    // Set only after the surface exists, so that the failure meets Init's allocation and not the
    // one of the surface.
    ASSERT_TRUE(tdnwin32::FailPoint("win32:HeapAlloc"));
    // An EXPECT, not an ASSERT: the test must go on to clear the fail point, or it would stay set
    // for later tests.
    EXPECT_EQ(h.s->Init(&desc), 0u);
    tdnwin32::ClearFailPoints();
    EXPECT_EQ(h.s->Pixels, nullptr);
}

// Where the characters of a text land: the cell of each character drawn, the cursor after it.
TEST(HudTextSurfaceTest, TextLandsInItsCells) {
    struct Glyph {
        UINT x, y;
        char c;
    };
    struct Case {
        const char* name;
        UINT wrap;
        std::string text;
        std::vector<Glyph> glyphs;
        UINT cursorY, wrapped;
    };
    const std::string twoHundred(200, 'W');
    // A cell starts at x = 9 + 9 * column and y = 9 + 20 * row. After "ab" a tab fills columns 2
    // and 3, so c lands at 9 + 4 * 9 = 45. Without wrap a 151st W still fits, ending before 9 +
    // 151 * 9 = 1368; with wrap the line turns after 150, which leaves 50 for the next row.
    const Case cases[] = {
        {"lines one under the other from the margin", 0, "ab\ncd\n", {{9, 9, 'a'}, {18, 9, 'b'}, {9, 29, 'c'}, {18, 29, 'd'}}, 49, 0},
        {"the fourth line goes back to the top", 0, "1\n2\n3\n4", {{9, 49, '3'}, {9, 9, '4'}}, 9, 1},
        {"a character outside the font is a space", 0, "a\x7F\xE9z", {{9, 9, 'a'}, {18, 9, ' '}, {27, 9, ' '}, {36, 9, 'z'}}, 9, 0},
        {"a tab runs to the next stop of four", 0, "ab\tc", {{9, 9, 'a'}, {18, 9, 'b'}, {27, 9, ' '}, {36, 9, ' '}, {45, 9, 'c'}}, 9, 0},
        {"a long line is cut at the right edge", 0, twoHundred, {{9 + 150 * 9, 9, 'W'}}, 9, 0},
        {"with wrap a long line goes on below", 1, twoHundred, {{9 + 149 * 9, 9, 'W'}, {9, 29, 'W'}, {9 + 49 * 9, 29, 'W'}}, 29, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SurfaceHolder h;
        ASSERT_NE(h.s, nullptr);
        const HudTextSurfaceDesc desc = {1370, 80, 10, c.wrap, kBlackA192};
        ASSERT_EQ(h.s->Init(&desc), 1u);
        h.s->DrawText(c.text.c_str());
        for (const Glyph& g : c.glyphs) EXPECT_TRUE(HoldsGlyph(h.s, g.x, g.y, g.c)) << g.c;
        EXPECT_EQ(h.s->CursorY, c.cursorY);
        EXPECT_EQ(h.s->Wrapped, c.wrapped);
    }
}

TEST(HudTextSurfaceTest, ACutLineLeavesTheRestOfTheRowAlone) {
    SurfaceHolder h;
    ASSERT_NE(h.s, nullptr);
    const HudTextSurfaceDesc desc = {1370, 80, 10, 0, kBlackA192};
    ASSERT_EQ(h.s->Init(&desc), 1u);
    h.s->DrawText(std::string(200, 'W').c_str());
    // The 151st character ends at pixel 1367; nothing is drawn past the last whole cell.
    for (UINT y = 9; y < 29; ++y) {
        // Starts at 9 + 151 * 9 = 1368, so the two last pixels of each row are checked.
        for (UINT x = 9 + 151 * 9; x < 1370; ++x) EXPECT_EQ(h.s->Pixels[y * 1370 + x], kBackground) << x << "," << y;
    }
}

TEST(HudTextSurfaceTest, ANewLineClearsWhatAnEarlierRoundDrewThere) {
    SurfaceHolder h;
    ASSERT_NE(h.s, nullptr);
    const HudTextSurfaceDesc desc = {1370, 80, 10, 0, kBlackA192};
    ASSERT_EQ(h.s->Init(&desc), 1u);
    // Three line ends use up the three rows, so the cursor is back on the row of the four Ws for
    // the next call.
    h.s->DrawText("WWWW\nx\ny\n");
    ASSERT_EQ(h.s->Wrapped, 1u);
    h.s->DrawText("a\n");
    EXPECT_TRUE(HoldsGlyph(h.s, 9, 9, 'a'));
    EXPECT_TRUE(HoldsGlyph(h.s, 18, 9, ' ')) << "the old line's W is gone";
}

TEST(HudTextSurfaceTest, WideTextIsDrawnInTheAnsiCodePage) {
    SurfaceHolder h;
    ASSERT_NE(h.s, nullptr);
    const HudTextSurfaceDesc desc = {200, 60, 10, 0, kBlackA192};
    ASSERT_EQ(h.s->Init(&desc), 1u);
    const WCHAR text[] = {u'G', u'P', u'U', 0x4E2D, u'1', 0};
    h.s->DrawWideText(text);
    EXPECT_TRUE(HoldsGlyph(h.s, 9, 9, 'G'));
    EXPECT_TRUE(HoldsGlyph(h.s, 27, 9, 'U'));
    // Without an ANSI form the character becomes the code page's default character, or, where
    // the code page takes it in several bytes, that many spaces; the line goes on after it.
    EXPECT_TRUE(HoldsGlyph(h.s, 36, 9, '?') || HoldsGlyph(h.s, 36, 9, ' '));
    // One byte for the character puts the 1 in cell 4, at 9 + 4 * 9 = 45; three bytes, as in
    // UTF-8, put it in cell 6, at 63.
    EXPECT_TRUE(HoldsGlyph(h.s, 45, 9, '1') || HoldsGlyph(h.s, 63, 9, '1'));
}

}  // namespace
