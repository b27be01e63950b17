// The status display drawn into every presented image: a logo of coloured tiles, one per frame
// at a place that names the rendering GPU, and a block of text lines (the topology, the
// application, the policy kind's own line and, on newer kernel drivers, one memory line per
// GPU) drawn into the policy's text bitmap and stretched into the top of the surface. The
// members live with MgpuPolicy; this header gives the bounded formatter the lines are made with
// and the fixed sizes.
#pragma once

#include "win32/win32.h"

namespace tdn {

// The text bitmap: 1370 pixels wide with a margin of 10, lines of 20 pixels; the display draws
// 3 lines, and one more per GPU where the kernel driver reports video memory.
constexpr UINT kHudTextWidth = 1370;
constexpr UINT kHudTextMargin = 10;
constexpr UINT kHudTextLineHeight = 20;
// Each logo tile is this wide on the text's left.
constexpr UINT kHudLogoColumnWidth = 64;
// The logo atlas: 4 x 4 tiles.
constexpr UINT kHudLogoTiles = 4;

// Wide printf bounded by chars (the terminating zero included): the characters written, or -1
// when the text did not fit (the buffer then holds it cut to fit, terminated) or chars is 0.
int HudPrintf(WCHAR* buffer, UINT chars, const WCHAR* format, ...);
// The same bounded by 20 and by 8 characters.
int HudPrintfFixed20(WCHAR* buffer, const WCHAR* format, ...);
int HudPrintfFixed8(WCHAR* buffer, const WCHAR* format, ...);

// The line count of the text bitmap the process decided (0 before the first display).
UINT HudLineCount();

}  // namespace tdn
