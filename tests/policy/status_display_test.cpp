// The status display on a Direct3D 10/11 device over the simulated driver: the logo tile and the
// text that a present leaves in the surface's bytes on the rendering GPU, the GPUs that ran the
// drawing, the lines as the settings word them, and a display that cannot be drawn leaving the
// frame as it was.
#include "seeded_resources10.h"

#include "adapter/mgpu_adapter.h"
#include "core/entry_records.h"
#include "core/mgpu_device_init.h"
#include "core/overlay_present_records.h"
#include "policy/hud_text.h"
#include "policy/status_display.h"
#include "settings/app_profile.h"
#include "settings/mgpu_settings.h"
#include "win32/failpoints.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace d3d10test {
namespace {

using namespace tdn;

constexpr UINT kBackground = 0xC0000000u;

std::string Narrow(const WCHAR* text) {
    std::string s;
    for (; text && *text; ++text) s.push_back(char(*text));
    return s;
}

// A box {left, top, right, bottom} of the surface.
struct Rect {
    UINT left, top, right, bottom;
    bool Holds(UINT x, UINT y) const { return x >= left && x < right && y >= top && y < bottom; }
};

class StatusDisplayTest : public SeededResourceFixture {
protected:
    void SetUp() override {
        SeededResourceFixture::SetUp();
        ResetHudLineCount();
    }
    void TearDown() override {
        Release();
        tdnwin32::ClearFailPoints();
        ResetHudLineCount();
        SeededResourceFixture::TearDown();
    }
    // The cached bitmaps, the resources, the policy and the device go; the logs start again.
    void Release() {
        if (!device_) return;
        Drain();
        if (device_->HudBitmapCache) HashTableDestroy(device_->HudBitmapCache);
        device_->HudBitmapCache = nullptr;
        for (MgpuResource10* r : made_) r->Destroy(device_);
        made_.clear();
        device_->Policy = nullptr;
        MgpuPolicy::Destroy(hud_);
        hud_ = nullptr;
        DestroyDevice();
        simgpu::ClearLog();
    }

    // `gpus` simulated GPUs; the settings words before the stand-in policy (kind 2) is made on
    // them, rendering on GPU 1.
    void Build(UINT gpus, std::vector<std::pair<UINT, UINT>> words, UINT kmdInterface = 0) {
        DispatchOptions o;
        o.interfaces.assign(gpus, 0xB0020);
        o.kmdInterface = kmdInterface;
        o.qop = true;
        DispatchFixture::Build(o);
        ASSERT_NE(device_, nullptr);
        RegisterResourceServices10();
        MgpuAdapter* adapter = device_->Adapter;
        adapter->GpuSlotCount = gpus;
        // The GPUs reach each other's memory directly.
        adapter->Info.Flags |= 1u;
        for (UINT g = 0; g < gpus; ++g) {
            adapter->Info.Gpus[g].DeviceId = 0x7340 + g;
            adapter->Info.Gpus[g].MemoryMb = 512;
            adapter->Info.GpuByte[g] = 0x3;
        }
        for (const auto& [word, value] : words) adapter->Settings->SetWord(word, value, SettingSource::Registry);
        HashTableDesc cache = {0, kHashKindIdentity, 8, 0, 9, 0, &ReleaseCachedResourceEntry};
        device_->HudBitmapCache = HashTableCreate(&cache);
        ASSERT_NE(device_->HudBitmapCache, nullptr);
        hud_ = StandInPolicy::Create(device_, 2);
        ASSERT_NE(hud_, nullptr);
        device_->Policy = hud_;
        hud_->SetCurrentGpu(1);
    }

    // A width x height RGBA render target on every GPU, its pixel i holding 0x01010101 * (i % 7) + 0x00102030.
    MgpuResource10* Surface(UINT width, UINT height) {
        initial_.assign(size_t(width) * height, 0);
        for (size_t i = 0; i < initial_.size(); ++i) initial_[i] = 0x01010101u * UINT(i % 7) + 0x00102030u;
        D3D10DDI_MIPINFO mip = {width, height, 1, width, height, 1};
        D3D10_DDIARG_SUBRESOURCE_UP init = {initial_.data(), width * 4, width * height * 4};
        D3D11DDIARG_CREATERESOURCE a = {};
        a.pMipInfoList = &mip;
        a.pInitialDataUP = &init;
        a.ResourceDimension = D3D10DDIRESOURCE_TEXTURE2D;
        a.Usage = D3D10_DDI_USAGE_DEFAULT;
        a.BindFlags = D3D10_DDI_BIND_RENDER_TARGET | D3D10_DDI_BIND_SHADER_RESOURCE;
        a.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        a.SampleDesc.Count = 1;
        a.MipLevels = 1;
        a.ArraySize = 1;
        MgpuResource10* r = CreateLayerResource10(device_, a);
        if (r) made_.push_back(r);
        width_ = width;
        height_ = height;
        return r;
    }

    // The surface's pixels on GPU g, row by row.
    std::vector<UINT> Pixels(MgpuResource10* r, UINT gpu) {
        Drain();
        MapRequest q = {};
        q.MapFlags = kMapRead;
        MgpuMapArgs map = {r->CurrentAllocation, &q};
        device_->MapOnGpu(gpu, &map);
        std::vector<UINT> pixels;
        for (UINT y = 0; q.pData && y < height_; ++y) {
            const auto* row = reinterpret_cast<const UINT*>(static_cast<const BYTE*>(q.pData) + size_t(y) * q.RowPitch);
            pixels.insert(pixels.end(), row, row + width_);
        }
        MgpuUnmapArgs unmap = {r->CurrentAllocation, {0, 0}};
        device_->UnmapOnGpu(gpu, &unmap);
        return pixels;
    }

    // What the pixels show: whether every pixel of the logo box is the colour, whether the text
    // box holds the bitmap (its background and opaque strokes, both), and whether every pixel
    // outside both boxes is as the surface was made.
    struct Seen {
        bool logo = false, text = false, restAsMade = true;
    };
    Seen Look(const std::vector<UINT>& p, const Rect& logo, UINT colour, const Rect& text) {
        Seen s;
        bool logoAll = logo.right > logo.left, background = false, stroke = false, foreign = false;
        for (UINT y = 0; y < height_; ++y) {
            for (UINT x = 0; x < width_; ++x) {
                const UINT v = p[size_t(y) * width_ + x];
                if (logo.Holds(x, y)) {
                    logoAll = logoAll && v == colour;
                } else if (text.Holds(x, y)) {
                    background = background || v == kBackground;
                    stroke = stroke || (v >> 24) == 0xFFu;
                    foreign = foreign || (v != kBackground && (v >> 24) != 0xFFu);
                } else if (v != initial_[size_t(y) * width_ + x]) {
                    s.restAsMade = false;
                }
            }
        }
        s.logo = logoAll;
        s.text = background && stroke && !foreign;
        return s;
    }

    // The surface's 9 x 20 block at (x, y) as the font's glyph of c, each pixel turned from the
    // bitmap's A8R8G8B8 into the surface's R8G8B8A8 by the stretch.
    ::testing::AssertionResult HoldsGlyph(const std::vector<UINT>& p, UINT x, UINT y, char c) const {
        const UINT* font = HudFontPixels() + (UINT(BYTE(c)) - kHudFirstGlyph) * kHudGlyphWidth;
        for (UINT gy = 0; gy < kHudGlyphHeight; ++gy) {
            for (UINT gx = 0; gx < kHudGlyphWidth; ++gx) {
                const UINT argb = font[size_t(gy) * kHudFontWidth + gx];
                const UINT rgba = (argb & 0xFF00FF00u) | ((argb >> 16) & 0xFFu) | ((argb & 0xFFu) << 16);
                const UINT got = p[size_t(y + gy) * width_ + x + gx];
                if (got != rgba) {
                    return ::testing::AssertionFailure() << "pixel " << gx << "," << gy << " of the cell at " << x << ","
                                                         << y << " is 0x" << std::hex << got << ", not '" << c << "'";
                }
            }
        }
        return ::testing::AssertionSuccess();
    }

    MgpuPolicy* hud_ = nullptr;
    std::vector<UINT> initial_;
    UINT width_ = 0, height_ = 0;
};

// The display by the settings: the logo tile of GPU 1 (grey without a recognised application)
// in the second column, the text right of the logo columns scaled to the surface's width, and
// nothing else of the frame touched; the text's stretch runs on the rendering GPU only.
TEST_F(StatusDisplayTest, TheSettingsChooseTheLogoAndTheText) {
    struct Case {
        const char* name;
        UINT hudMode, lineMode;
        bool logo, text;
    };
    const Case cases[] = {
        {"HudMode 1: the logo and the text", 1, 0, true, true},
        {"HudMode 2: the logo alone", 2, 0, true, false},
        {"HudMode 0: nothing", 0, 0, false, false},
        {"HudLineMode 2 without HudMode: the logo and the short lines", 0, 2, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(2, {{MgpuSettings::HudMode, c.hudMode}, {MgpuSettings::HudLineMode, c.lineMode}});
        MgpuResource10* surface = Surface(400, 120);
        ASSERT_NE(surface, nullptr);
        simgpu::ClearLog();
        hud_->DrawHud(surface, 0, 0);
        // Three lines of 20 pixels and one spare: 80 rows, 1370 wide, in 400 - 128 columns.
        // Without text its box must be as made too.
        const Rect text = c.text ? Rect{128, 0, 400, (400 - 128) * 80 / 1370} : Rect{};
        const Seen s = Look(Pixels(surface, 1), {64, 0, 128, 64}, 0x00FFFFFFu, text);
        EXPECT_EQ(s.logo, c.logo);
        EXPECT_EQ(s.text, c.text);
        EXPECT_TRUE(s.restAsMade);
        EXPECT_EQ(Count(1, "Blt"), c.text ? 1u : 0u);
        EXPECT_EQ(Count(0, "Blt"), 0u);
        if (!c.logo && !c.text) {
            EXPECT_EQ(Pixels(surface, 1), initial_) << "the picture is today's";
        }
        Release();
    }
}

// The tile of each frame: the rendering GPU's column and the frame's row of the atlas, grey by
// GPU in the first row while no application is recognised.
TEST_F(StatusDisplayTest, EachFrameGetsTheTileOfItsGpuAndRow) {
    struct Case {
        const char* name;
        UINT gpus, gpu, row;
        bool recognised;
        UINT colour;
    };
    const Case cases[] = {
        {"GPU 0 of two, no application", 2, 0, 0, false, 0x7F7F7Fu},
        {"GPU 1 of two, no application", 2, 1, 0, false, 0xFFFFFFu},
        {"GPU 0 of four, no application", 4, 0, 0, false, 0x3F3F3Fu},
        {"GPU 0, a recognised application", 2, 0, 0, true, 0x0000FFu},
        {"GPU 1 in row 2", 2, 1, 2, true, 0x0066FFu},
        {"GPU 3 in row 3", 4, 3, 3, true, 0x000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(c.gpus, {{MgpuSettings::HudMode, 2}});
        if (c.recognised) {
            auto* profile = new AppProfile(device_->Adapter->Settings->Words, device_->Adapter, nullptr);
            ASSERT_NE(profile, nullptr);
            profile->AppId = 13;
            device_->Adapter->Settings->AppProfile = profile;
            ASSERT_TRUE(hud_->CreateLogoBitmap());
        }
        MgpuResource10* surface = Surface(300, 260);
        ASSERT_NE(surface, nullptr);
        hud_->SetCurrentGpu(c.gpu);
        hud_->LogoRow = c.row;
        hud_->DrawHud(surface, 0, 0);
        const Rect logo = {64 * c.gpu, 64 * c.row, 64 * c.gpu + 64, 64 * c.row + 64};
        const Seen s = Look(Pixels(surface, c.gpu), logo, c.colour, {});
        EXPECT_TRUE(s.logo);
        EXPECT_TRUE(s.restAsMade);
        Release();
    }
}

// The text's place on surfaces of other widths and turned surfaces, with the logo clear of it.
TEST_F(StatusDisplayTest, TheTextKeepsItsAspectRightOfTheLogoOrAlongATurnedEdge) {
    struct Case {
        const char* name;
        UINT width, height, rotation;
        Rect text, logo;
    };
    const Case cases[] = {
        {"a surface narrower than the bitmap", 1000, 100, 1, {128, 0, 1000, (1000 - 128) * 80 / 1370}, {64, 0, 128, 64}},
        {"a surface wider than the bitmap", 1600, 100, 1, {128, 0, 1498, 80}, {64, 0, 128, 64}},
        {"turned by 90 degrees: along the left edge", 300, 300, 2, {0, 0, (300 - 128) * 80 / 1370, 300 - 128}, {0, 300 - 128, 64, 300 - 64}},
        {"turned by 270 degrees: along the right edge", 300, 300, 4, {300 - (300 - 128) * 80 / 1370, 128, 300, 300}, {300 - 64, 64, 300, 128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(2, {{MgpuSettings::HudMode, 1}});
        MgpuResource10* surface = Surface(c.width, c.height);
        ASSERT_NE(surface, nullptr);
        if (c.rotation != 1) {
            surface->Desc.PropertyFlags |= kResNotPreRotated;
            surface->Desc.Rotation = c.rotation;
        }
        hud_->DrawHud(surface, 0, 0);
        const Seen s = Look(Pixels(surface, 1), c.logo, 0x00FFFFFFu, c.text);
        EXPECT_TRUE(s.logo);
        EXPECT_TRUE(s.text);
        EXPECT_TRUE(s.restAsMade);
        Release();
    }
}

// Three lines on an older kernel driver; from interface 0x2000 one more per GPU, so the bitmap
// and the rows it fills on the surface grow; decided by the first display of the process.
TEST_F(StatusDisplayTest, TheLineCountFollowsTheKernelInterface) {
    struct Case {
        const char* name;
        UINT gpus, kmd, lines;
    };
    const Case cases[] = {
        {"no interface version", 2, 0, 3},
        {"interface 0x1000", 2, 0x1000, 3},
        {"interface 0x2000 on two GPUs", 2, 0x2000, 5},
        {"interface 0x2100 on three GPUs", 3, 0x2100, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetHudLineCount();
        Build(c.gpus, {{MgpuSettings::HudMode, 1}}, c.kmd);
        MgpuResource10* surface = Surface(1600, 200);
        ASSERT_NE(surface, nullptr);
        hud_->DrawHud(surface, 0, 0);
        EXPECT_EQ(HudLineCount(), c.lines);
        const UINT x0 = 64 * c.gpus, rows = (c.lines + 1) * 20;
        const std::vector<UINT> p = Pixels(surface, 1);
        const Seen s = Look(p, {64, 0, 128, 64}, 0x00FFFFFFu, {x0, 0, x0 + 1370, rows});
        EXPECT_TRUE(s.text);
        EXPECT_TRUE(s.restAsMade) << "nothing below row " << rows;
        // Unscaled here: the second line, the application's, starts at the margin of its row.
        EXPECT_TRUE(HoldsGlyph(p, x0 + 9, 29, 'D'));
        EXPECT_TRUE(HoldsGlyph(p, x0 + 18, 29, 'X'));
        EXPECT_TRUE(HoldsGlyph(p, x0 + 45, 29, '+'));
        Release();
    }
}

TEST_F(StatusDisplayTest, TheLinesAreWordedAsTheSettingsSay) {
    struct Case {
        const char* name;
        UINT hudMode, lineMode, word74, foreign;
        const char* topology;  // a pattern
        const char* app;
    };
    const Case cases[] = {
        {"the short lines", 0, 2, 0, 0, "^2 LinkedGpus \\(0x7340 0x7341 \\)\n$", "DX10\\+, Exe: game.exe, Subst Exe: N/A\n"},
        {"the short lines with the profile", 0, 2, 1, 0, "^2 LinkedGpus", "DX10\\+, Exe: game.exe, Subst Exe: N/A, Internal Prof Game, Ver 7\n"},
        {"the full lines",
         1,
         0,
         0,
         0,
         "^[0-9]+ QelLogical CPU, Asymmetric, 2 LinkedGpus \\(0x7340 0x7341 \\), HighPerfGpu 1, LowPwrGpu 0, DefaultGpu 0\n$",
         "DX10\\+, Exe: game.exe, Subst Exe: N/A, Internal Prof Game, Ver 7, EPMT OFF, GpuMt OFF, Mem \\(0: 0/512 1: 0/512 \\)\n"},
        {"the full lines on a foreign GPU 0", 1, 0, 0, 1, "LinkedGpus", ", Mem \\(1: 0/512 \\)\n$"},
        {"neither", 0, 0, 0, 0, "^$", "^$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(2, {{MgpuSettings::HudMode, c.hudMode}, {MgpuSettings::HudLineMode, c.lineMode},
                  {MgpuSettings::ProfileWord74, c.word74}});
        if (c.foreign) device_->Adapter->Config.Flags |= kMgpuConfigGpu0Foreign;
        auto* profile = new AppProfile(device_->Adapter->Settings->Words, device_->Adapter, nullptr);
        ASSERT_NE(profile, nullptr);
        const WCHAR path[] = {u'C', u':', u'\\', u'g', u'a', u'm', u'e', u'.', u'e', u'x', u'e', 0};
        const WCHAR name[] = {u'G', u'a', u'm', u'e', 0};
        std::copy(std::begin(path), std::end(path), profile->ExePath);
        profile->ExeFileName = profile->ExePath + 3;
        profile->DisplayName = name;
        profile->AppId = 13;
        profile->ProfileVersion10 = 7;
        profile->ProfileVersion9 = 9;
        device_->Adapter->Settings->AppProfile = profile;
        WCHAR line[kHudLineChars] = {};
        hud_->FormatHudTopologyLine(line);
        EXPECT_TRUE(std::regex_search(Narrow(line), std::regex(c.topology))) << Narrow(line);
        line[0] = 0;
        const UINT written = hud_->GetHudAppLine(line, kHudLineChars);
        EXPECT_TRUE(std::regex_search(Narrow(line), std::regex(c.app))) << Narrow(line);
        EXPECT_EQ(written, UINT(Narrow(line).size()));
        device_->Adapter->Settings->AppProfile = nullptr;
        delete profile;
        Release();
    }
}

TEST_F(StatusDisplayTest, FourGpusListEveryDeviceId) {
    Build(4, {{MgpuSettings::HudLineMode, 2}});
    WCHAR line[kHudLineChars] = {};
    hud_->FormatHudTopologyLine(line);
    EXPECT_EQ(Narrow(line), "4 LinkedGpus (0x7340 0x7341 0x7342 0x7343 )\n");
}

TEST(HudPrintfTest, ATextThatDoesNotFitIsCutAndSaysSo) {
    struct Case {
        const char* name;
        UINT chars;
        int written;
        const char* text;
    };
    const Case cases[] = {
        {"it fits", 16, 11, "GPU 1: 2048"},
        {"room for the text and its end exactly", 12, 11, "GPU 1: 2048"},
        {"one character short", 11, -1, "GPU 1: 204"},
        {"no room at all", 0, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WCHAR buffer[16] = {u'#', 0};
        EXPECT_EQ(HudPrintf(buffer, c.chars, TDN_W("GPU %d: %u"), 1, 2048u), c.written);
        if (c.text) {
            EXPECT_EQ(Narrow(buffer), c.text);
        }
    }
    WCHAR eight[8];
    EXPECT_EQ(HudPrintfFixed8(eight, TDN_W("0x%04X "), 0x7340u), 7);
    EXPECT_EQ(HudPrintfFixed8(eight, TDN_W("0x%05X "), 0x73400u), -1);
    EXPECT_EQ(Narrow(eight), "0x73400");
    WCHAR twenty[20];
    EXPECT_EQ(HudPrintfFixed20(twenty, TDN_W("%u: %u/%u "), 3u, 1000000u, 4000000u), 19);
}

// A display that cannot be drawn leaves the frame as it was: no text bitmap (and none tried
// again), no resource to stretch it from (the next frame tries again), no logo atlas.
TEST_F(StatusDisplayTest, WhatCannotBeMadeLeavesTheFrameAsItWas) {
    Build(2, {{MgpuSettings::HudMode, 1}});
    MgpuResource10* surface = Surface(400, 120);
    ASSERT_NE(surface, nullptr);
    const Rect text = {128, 0, 400, (400 - 128) * 80 / 1370};
    const Rect logo = {64, 0, 128, 64};

    // The vendor refuses the stretch's resource: nothing drawn, reported as not drawn.
    ASSERT_TRUE(tdnwin32::FailPoint("gpu:CreateResource"));
    hud_->DrawHud(surface, 0, 0);
    tdnwin32::ClearFailPoints();
    Seen s = Look(Pixels(surface, 1), logo, 0x00FFFFFFu, text);
    EXPECT_TRUE(s.logo);
    EXPECT_FALSE(s.text);
    EXPECT_TRUE(s.restAsMade);
    const UINT box[6] = {text.left, 0, 0, text.right, text.bottom, 1};
    ASSERT_TRUE(tdnwin32::FailPoint("gpu:CreateResource"));
    EXPECT_EQ(device_->BlitHudBitmapToBox(hud_->HudSurface, surface, 0, box), 1u);
    tdnwin32::ClearFailPoints();
    EXPECT_EQ(device_->BlitHudBitmapToBox(hud_->HudSurface, surface, 0, box), 0u);
    s = Look(Pixels(surface, 1), logo, 0x00FFFFFFu, text);
    EXPECT_TRUE(s.text) << "made once the vendor makes the resource";
    Release();

    // No memory for the text bitmap: no text, now or later; the logo is still drawn.
    Build(2, {{MgpuSettings::HudMode, 1}});
    surface = Surface(400, 120);
    ASSERT_NE(surface, nullptr);
    UINT* atlas = hud_->LogoBitmap;
    hud_->LogoBitmap = nullptr;  // the text's allocations first
    ASSERT_TRUE(tdnwin32::FailPoint("win32:HeapAlloc", 0, 2));
    hud_->DrawHud(surface, 0, 0);
    tdnwin32::ClearFailPoints();
    hud_->LogoBitmap = atlas;
    hud_->DrawHud(surface, 0, 0);
    EXPECT_EQ(hud_->HudSurface, nullptr);
    EXPECT_EQ(hud_->HudSurfaceAllowed, 0u);
    s = Look(Pixels(surface, 1), logo, 0x00FFFFFFu, {});
    EXPECT_TRUE(s.logo);
    EXPECT_TRUE(s.restAsMade) << "no text";
    Release();

    // No memory for the atlas: no logo.
    Build(2, {{MgpuSettings::HudMode, 2}});
    surface = Surface(400, 120);
    ASSERT_NE(surface, nullptr);
    ASSERT_TRUE(tdnwin32::FailPoint("win32:HeapAlloc"));
    EXPECT_FALSE(hud_->CreateLogoBitmap());
    tdnwin32::ClearFailPoints();
    EXPECT_EQ(hud_->LogoBitmap, nullptr);
    hud_->DrawHud(surface, 0, 0);
    EXPECT_EQ(Pixels(surface, 1), initial_);
}

// The stand-in present draws the display into each surface before the display GPU shows it.
TEST_F(StatusDisplayTest, ThePresentCarriesTheDisplayToTheDisplayGpu) {
    for (UINT hudMode : {0u, 1u}) {
        SCOPED_TRACE(hudMode);
        Build(2, {{MgpuSettings::HudMode, hudMode}});
        MgpuResource10* surface = Surface(400, 120);
        ASSERT_NE(surface, nullptr);
        surface->PolicyFlags |= 1u << 30;  // transferred directly, without staging
        const PresentSurface shown = {surface, 0};
        PresentRecord record = {};
        record.Surfaces = &shown;
        record.SurfaceCount = 1;
        EXPECT_EQ(hud_->Present(&record), 0u);
        const Seen s = Look(Pixels(surface, 0), {64, 0, 128, 64}, 0x00FFFFFFu, {128, 0, 400, (400 - 128) * 80 / 1370});
        EXPECT_EQ(s.logo, hudMode == 1);
        EXPECT_EQ(s.text, hudMode == 1);
        EXPECT_TRUE(s.restAsMade);
        Release();
    }
}

// An overlay present draws the display into the surface of each enabled plane on the rendering
// GPU, and into nothing else.
TEST_F(StatusDisplayTest, AnOverlayPresentDrawsTheDisplayIntoEachEnabledPlane) {
    for (UINT hudMode : {0u, 1u}) {
        SCOPED_TRACE(hudMode);
        Build(2, {{MgpuSettings::HudMode, hudMode}});
        MgpuResource10* shown = Surface(400, 120);
        MgpuResource10* disabled = Surface(400, 120);
        ASSERT_NE(shown, nullptr);
        ASSERT_NE(disabled, nullptr);
        OverlayPlaneAttributes attributes[2] = {};
        OverlayPlane planes[2] = {{shown, 0, &attributes[0], 1, 0}, {disabled, 0, &attributes[1], 0, 1}};
        OverlayPresentRecord record = {};
        record.OverlayKind = kOverlayKindFirst;
        record.Flags = kOverlayFlagBlit;
        record.PlaneCount = 2;
        record.Planes = planes;
        EXPECT_EQ(hud_->PresentMultiplaneOverlay(&record), 0u);
        const Seen s = Look(Pixels(shown, 1), {64, 0, 128, 64}, 0x00FFFFFFu, {128, 0, 400, (400 - 128) * 80 / 1370});
        EXPECT_EQ(s.logo, hudMode == 1);
        EXPECT_EQ(s.text, hudMode == 1);
        EXPECT_TRUE(s.restAsMade);
        EXPECT_EQ(Pixels(disabled, 1), initial_) << "a disabled plane is left alone";
        Release();
    }
}

}  // namespace
}  // namespace d3d10test
