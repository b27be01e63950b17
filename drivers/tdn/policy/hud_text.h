// The status display's text bitmap: a 32-bit ARGB bitmap in system memory into which lines of
// ASCII text are drawn with a fixed 9 x 20 pixel font, one under the other, going back to the top
// once the bitmap is full. The policy keeps one (MgpuPolicy::HudSurface), draws its lines into it
// at every present, and the device copies it into the presented surface
// (MgpuDevice::BlitHudBitmapToBox), which fills its own resource through Blit.
//
// Every drawing step stays inside the bitmap: a character that does not fit to the right is
// dropped, a glyph row below the bottom is not written.
#pragma once

#include "base/heap.h"
#include "core/mgpu_device_services.h"
#include "win32/win32.h"

namespace tdn {

class MgpuDevice;
class MgpuResource;

// The font: 95 glyphs for the characters 0x20 to 0x7E, side by side in one 855 x 20 image of
// 32-bit ARGB pixels. Pixels outside the strokes are the background 0xC0000000; stroke pixels
// are opaque, white or an edge shade.
constexpr UINT kHudGlyphWidth = 9;
constexpr UINT kHudGlyphHeight = 20;
constexpr UINT kHudFirstGlyph = 0x20;
constexpr UINT kHudLastGlyph = 0x7E;
constexpr UINT kHudGlyphCount = kHudLastGlyph - kHudFirstGlyph + 1;
constexpr UINT kHudFontWidth = kHudGlyphCount * kHudGlyphWidth;
constexpr UINT kHudFontPitch = kHudFontWidth * 4;
constexpr UINT kHudBackground = 0xC0000000u;
// The font image, kHudFontWidth x kHudGlyphHeight pixels, row by row.
const UINT* HudFontPixels();

// The bitmap's layer format code: 32-bit A8R8G8B8.
constexpr INT kHudBitmapFormat = 21;

struct HudTextSurfaceDesc {
    UINT Width;
    UINT Height;
    UINT Margin;
    UINT Wrap;
    // The background as four components c0..c3, packed (c3 << 24) | (c2 << 16) | (c1 << 8) | c0;
    // null leaves the bitmap zero.
    const UINT* Colour;
};

// MgpuHudBitmap gives Width, Height, Depth and Format; its Fill is the bitmap's Blit.
struct HudTextSurface final : MgpuHudBitmap, HeapObject {
    using HeapObject::operator new;
    using HeapObject::operator delete;

    // A zero-filled, uninitialised surface, or null without memory.
    static HudTextSurface* Create() { return new HudTextSurface(); }
    // 1 with the pixels made and filled with the colour; 0 without memory or when the width or
    // the height is not larger than twice the margin (the caller then destroys the surface).
    UINT Init(const HudTextSurfaceDesc* desc);
    // Frees the pixels and the surface; nothing for null.
    static void Destroy(HudTextSurface* surface);

    // Zero-terminated ASCII text; "\n" ends a line. Nothing for null.
    void DrawText(const char* text);
    // The wide text in the system's ANSI code page (characters without an ANSI form become its
    // default character), drawn as DrawText does; nothing without memory.
    void DrawWideText(const WCHAR* text);
    // At most count characters of one line piece; newline 1 ends the line afterwards.
    void DrawRun(const char* text, UINT count, UINT newline);
    // The bitmap into subresource 0 of the resource through the device's policy: the whole
    // bitmap, or, once the text went back to the top, the same rows as bands.
    void Blit(MgpuDevice* device, MgpuResource* resource);
    void Fill(MgpuDevice* device, MgpuResource* resource) override { Blit(device, resource); }

    UINT* Pixels = nullptr;
    UINT Pitch = 0;
    UINT Size = 0;
    UINT Rows = 0;
    UINT Columns = 0;
    UINT Margin = 0;
    UINT Wrap = 0;
    UINT Wrapped = 0;
    UINT CursorX = 0;
    UINT CursorY = 0;
    UINT Column = 0;

private:
    HudTextSurface() = default;
    ~HudTextSurface() override = default;
    void LineStart();
    void LineEnd();
    void Advance(UINT count);
    // The glyphs of at most count characters of text at the cursor's line.
    void DrawGlyphs(const char* text, UINT count);
    void CopyGlyph(UINT glyph, UINT x);
    void FillRect(UINT x0, UINT y0, UINT x1, UINT y1, UINT colour);
    // One band of rows [top, bottom) through the policy's update.
    void UploadRows(MgpuDevice* device, MgpuResource* resource, UINT top, UINT bottom);
};

}  // namespace tdn
