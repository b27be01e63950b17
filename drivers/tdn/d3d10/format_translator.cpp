// The format code space of the Direct3D 10/11 boundary, as two tables and the walks over them.
#include "d3d10/format_translator.h"

#include <cstddef>

namespace tdn {
namespace {

// A FOURCC code: the four characters with the first in the lowest byte.
constexpr UINT FourCc(char a, char b, char c, char d) {
    return UINT(BYTE(a)) | UINT(BYTE(b)) << 8 | UINT(BYTE(c)) << 16 | UINT(BYTE(d)) << 24;
}

// The DXGI formats that have a Direct3D 9 counterpart.
struct FormatRow {
    UINT Dxgi;
    UINT Code;
};
constexpr FormatRow kFormatRows[] = {
    {2, 116},    // R32G32B32A32_FLOAT: D3DDDIFMT_A32B32G32R32F
    {10, 113},   // R16G16B16A16_FLOAT: D3DDDIFMT_A16B16G16R16F
    {11, 36},    // R16G16B16A16_UNORM: D3DDDIFMT_A16B16G16R16
    {16, 115},   // R32G32_FLOAT: D3DDDIFMT_G32R32F
    {24, 31},    // R10G10B10A2_UNORM: D3DDDIFMT_A2B10G10R10
    {28, 32},    // R8G8B8A8_UNORM: D3DDDIFMT_A8B8G8R8
    {34, 112},   // R16G16_FLOAT: D3DDDIFMT_G16R16F
    {35, 34},    // R16G16_UNORM: D3DDDIFMT_G16R16
    {41, 114},   // R32_FLOAT: D3DDDIFMT_R32F
    {45, 74},    // D24_UNORM_S8_UINT: D3DDDIFMT_S8D24
    {54, 111},   // R16_FLOAT: D3DDDIFMT_R16F
    {55, 80},    // D16_UNORM: D3DDDIFMT_D16
    {65, 28},    // A8_UNORM: D3DDDIFMT_A8
    {68, FourCc('R', 'G', 'B', 'G')},  // R8G8_B8G8_UNORM
    {69, FourCc('G', 'R', 'G', 'B')},  // G8R8_G8B8_UNORM
    {85, 23},    // B5G6R5_UNORM: D3DDDIFMT_R5G6B5
    {86, 25},    // B5G5R5A1_UNORM: D3DDDIFMT_A1R5G5B5
    {87, 21},    // B8G8R8A8_UNORM: D3DDDIFMT_A8R8G8B8
    {88, 22},    // B8G8R8X8_UNORM: D3DDDIFMT_X8R8G8B8
    {89, 119},   // R10G10B10_XR_BIAS_A2_UNORM: D3DDDIFMT_A2B10G10R10_XR_BIAS
    {100, FourCc('A', 'Y', 'U', 'V')},  // AYUV
    {103, FourCc('N', 'V', '1', '2')},  // NV12
    {106, FourCc('O', 'P', 'A', 'Q')},  // 420_OPAQUE
    {107, FourCc('Y', 'U', 'Y', '2')},  // YUY2
    {110, FourCc('N', 'V', '1', '1')},  // NV11
    {111, FourCc('A', 'I', '4', '4')},  // AI44
    {113, 41},   // P8: D3DDDIFMT_P8
    {114, 40},   // A8P8: D3DDDIFMT_A8P8
    {115, 26},   // B4G4R4A4_UNORM: D3DDDIFMT_A4R4G4B4
};

// The DXGI formats 1 to 99 without a counterpart, in runs of consecutive values; the codes run
// on from 350 in rising order of the format.
struct PrivateRun {
    UINT FirstDxgi;
    UINT LastDxgi;
    UINT FirstCode;
};
constexpr PrivateRun kPrivateRuns[] = {
    {1, 1, 350},   {3, 9, 351},   {12, 15, 358}, {17, 23, 362}, {25, 27, 369},
    {29, 33, 372}, {36, 40, 377}, {42, 44, 382}, {46, 53, 385}, {56, 64, 393},
    {66, 67, 402}, {70, 84, 404}, {90, 99, 419},
};

// The tables hold together: the runs follow each other with no gap in the codes, end at the
// last private code, and cover exactly the formats 1 to 99 that have no row.
constexpr bool RunsAreConsistent() {
    UINT code = kFirstPrivateFormatCode;
    UINT prev = 0;
    for (const PrivateRun& r : kPrivateRuns) {
        if (r.FirstCode != code || r.FirstDxgi <= prev || r.LastDxgi < r.FirstDxgi) return false;
        code += r.LastDxgi - r.FirstDxgi + 1;
        prev = r.LastDxgi;
    }
    if (code != kLastPrivateFormatCode + 1) return false;
    for (UINT f = 1; f <= 99; ++f) {
        bool inRow = false, inRun = false;
        for (const FormatRow& row : kFormatRows) inRow = inRow || row.Dxgi == f;
        for (const PrivateRun& r : kPrivateRuns) inRun = inRun || (f >= r.FirstDxgi && f <= r.LastDxgi);
        if (inRow == inRun) return false;
    }
    return true;
}
static_assert(RunsAreConsistent(), "private codes 350-428 cover the formats 1-99 without a row");

}  // namespace

UINT DxgiFormatToDdiFormat(DXGI_FORMAT format) {
    const UINT f = UINT(format);
    for (const FormatRow& row : kFormatRows) {
        if (row.Dxgi == f) return row.Code;
    }
    for (const PrivateRun& r : kPrivateRuns) {
        if (f >= r.FirstDxgi && f <= r.LastDxgi) return r.FirstCode + (f - r.FirstDxgi);
    }
    return 0;
}

UINT FormatTranslator10::MapFormat(UINT code) const {
    for (const FormatRow& row : kFormatRows) {
        if (row.Code == code) return row.Dxgi;
    }
    for (const PrivateRun& r : kPrivateRuns) {
        const UINT last = r.FirstCode + (r.LastDxgi - r.FirstDxgi);
        if (code >= r.FirstCode && code <= last) return r.FirstDxgi + (code - r.FirstCode);
    }
    return 0;
}

}  // namespace tdn
