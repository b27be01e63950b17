/*
 * Draws a status display into a surface in two layers, a coloured logo tile and a block of text.
 * DrawHud drives both: it uploads one tile of the atlas that CreateLogoBitmap made, then lets the
 * line formatters fill a shared buffer one after another, draws each result into HudSurface and
 * blits that bitmap beside the tiles. The formatters may leave the buffer as it was, so it has to
 * be emptied before each call. The text bitmap's height comes from a line count held once for the
 * process, which the first display decides and later ones reuse. Surfaces shown rotated get both
 * layers at turned positions.
 */
#include "policy/status_display.h"

#include "adapter/mgpu_adapter.h"
#include "base/byte_fields.h"
#include "base/heap.h"
#include "base/kmt_adapter.h"
#include "base/system_services.h"
#include "core/mgpu_copy_records.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "core/qop_device.h"
#include "policy/hud_text.h"
#include "settings/app_profile.h"
#include "settings/mgpu_settings.h"

#include <atomic>
#include <cstdarg>

namespace tdn {

namespace {

// The line count of the process's text bitmap: 0 until the first display decides it.
std::atomic<UINT> g_hudLines{0};

// The background of the text bitmap: black at alpha 192.
constexpr UINT kHudBackgroundComponents[4] = {0, 0, 0, 192};

// The logo tiles' colours by tile row + tile column.
constexpr UINT kLogoColours[2 * kHudLogoTiles - 1] = {0x0000FF, 0x00FF00, 0xFF0000, 0x0066FF,
                                                      0x00FFFF, 0xFFFF00, 0x000000};

// The upload flag of the logo tile's update.
constexpr UINT kLogoUpdateFlags = 16;

// The lists the lines gather their pieces in.
constexpr UINT kGpuListChars = 50;
// With 69 usable characters and pieces of at most 19, three full pieces (57) always fit and a
// fourth may be cut.
constexpr UINT kMemoryListChars = 70;
constexpr UINT kPackagePrefixChars = 40;
constexpr UINT kScratchChars = 256;

// The cross-GPU service that reports a GPU's memory in use: a 208-byte record, the GPU first,
// the figure in MB at byte 8.
constexpr UINT kQopMemoryInUse = 40;
constexpr SIZE_T kMemoryInUseBytes = 208;

// A real empty string, so that a %s argument in the line formats need not be null.
const WCHAR kEmpty[] = {0};

// _TRUNCATE makes the call cut a long text and return -1, where an exact size would make overflow
// an invalid-parameter error. An empty or missing buffer is turned away first, since not even the
// terminator would fit.
int HudPrintfV(WCHAR* buffer, UINT chars, const WCHAR* format, va_list args) {
    if (!buffer || chars == 0) return -1;
    return _vsnwprintf_s(buffer, chars, _TRUNCATE, format, args);
}

// Appends piece to the zero-terminated list of `chars` characters, cut when it is full.
void AppendText(WCHAR* list, UINT chars, const WCHAR* piece) {
    // The scan stops at the last character even when no terminator is found, so the write below
    // stays inside the list. With chars 50 and 45 characters in use, a 7-character piece adds 4
    // and the zero lands at index 49.
    UINT at = 0;
    while (at + 1 < chars && list[at]) ++at;
    for (UINT i = 0; piece[i] && at + 1 < chars; ++i) list[at++] = piece[i];
    if (at < chars) list[at] = 0;
}

const WCHAR* OrEmpty(const WCHAR* text) { return text ? text : kEmpty; }

// A byte count as the memory lines show it.
void FormatSize(WCHAR* out, UINT chars, UINT64 v) {
    // Each unit starts at 1024 of the one below, so 1536 gives "1.50 KB ". Rounding comes after
    // the unit is chosen: 1048575 is still below 0x100000 and shows as "1024.00 KB ". The trailing
    // space is part of the text the memory lines are built from.
    if (v < 1024) {
        HudPrintf(out, chars, TDN_W("%d B "), int(v));
    } else if (v < 0x100000) {
        HudPrintf(out, chars, TDN_W("%.2f KB "), double(float(v) * (1.0f / 1024.0f)));
    } else if (v < 0x40000000) {
        HudPrintf(out, chars, TDN_W("%.2f MB "), double(float(v) * (1.0f / 1048576.0f)));
    } else {
        HudPrintf(out, chars, TDN_W("%.2f GB "), double(float(v) * (1.0f / 1073741824.0f)));
    }
}

const WCHAR* CoreCountModeName(UINT mode) {
    switch (mode) {
        case kCoreCountPhysical: return TDN_W("Physical");
        case kCoreCountLogical: return TDN_W("Logical");
        case kCoreCountVendorLogical: return TDN_W("QelLogical");
        default: return TDN_W("Unknown CoreCountMode");
    }
}

// The suffix carries its own leading comma, so a mode without a name adds nothing at all to the
// line.
const WCHAR* TopologySuffix(UINT mode) {
    switch (mode) {
        case kTopologyModeDynamicOb: return TDN_W(", DynamicOb");
        case kTopologyModeDynamicObTd: return TDN_W(", DynamicObTd");
        case kTopologyModeWorkstation: return TDN_W(", WorkstationMgpuMvs");
        default: return kEmpty;
    }
}

// A box {left, top, right, bottom} in signed form, kept inside a width x height surface; false
// when nothing of it is left.
bool ClipBox(INT64 left, INT64 top, INT64 right, INT64 bottom, UINT width, UINT height, UINT box[6]) {
    // Clamping happens in signed 64-bit form because a negative edge turned into UINT first would
    // become a huge coordinate. An edge pair of -30 and 50 becomes 0 and 50; a pair of -30 and -5
    // leaves right <= left, and box is not written.
    if (left < 0) left = 0;
    if (top < 0) top = 0;
    if (right > INT64(width)) right = width;
    if (bottom > INT64(height)) bottom = height;
    if (right <= left || bottom <= top) return false;
    box[0] = UINT(left), box[1] = UINT(top), box[2] = 0;
    box[3] = UINT(right), box[4] = UINT(bottom), box[5] = 1;
    return true;
}

// The width and height of the surface's subresource (its description's without one).
void SurfaceSize(MgpuResource* surface, UINT subresource, UINT* width, UINT* height) {
    // A mip level can be smaller than the size in the resource's description, so the subresource's
    // own size is preferred for clipping.
    const MgpuSubresource* s = surface->GetSubresource(subresource);
    *width = s ? s->Width : surface->Desc.Width;
    *height = s ? s->Height : surface->Desc.Height;
}

}  // namespace

int HudPrintf(WCHAR* buffer, UINT chars, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = HudPrintfV(buffer, chars, format, args);
    va_end(args);
    return written;
}

// The size is fixed here and not checked against the buffer, so the caller must pass room for at
// least 20 characters.
int HudPrintfFixed20(WCHAR* buffer, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = HudPrintfV(buffer, 20, format, args);
    va_end(args);
    return written;
}

// The buffer must hold at least 8 characters, which leaves 7 for text.
int HudPrintfFixed8(WCHAR* buffer, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = HudPrintfV(buffer, 8, format, args);
    va_end(args);
    return written;
}

UINT HudLineCount() { return g_hudLines.load(std::memory_order_acquire); }

// The next DrawHud decides the count afresh. A text bitmap that already exists keeps the height it
// was created with.
void ResetHudLineCount() { g_hudLines.store(0, std::memory_order_release); }

// --- the logo ----------------------------------------------------------------------------------

BOOL MgpuPolicy::CreateLogoBitmap() {
    // Computed in 64 bits so that large tiles cannot wrap before the range check. Tiles of 64 x 64
    // pixels give 64 * 64 * 4 * 4 * 4 = 262144 bytes. The tile size must be set beforehand, as
    // zero in either direction ends in FALSE.
    const UINT64 bytes = UINT64(LogoTileWidth) * LogoTileHeight * 4u * kHudLogoTiles * kHudLogoTiles;
    // The old atlas goes first and the pointer is cleared, so after any failure below DrawHud
    // finds no atlas and leaves the logo out.
    PrivateHeapFree(LogoBitmap);
    LogoBitmap = nullptr;
    if (bytes == 0 || bytes > 0xFFFFFFFFu) return FALSE;
    auto* atlas = static_cast<UINT*>(PrivateHeapAlloc(SIZE_T(bytes)));
    if (!atlas) return FALSE;
    FillLogoBitmap(atlas, LogoTileWidth * 4u * kHudLogoTiles);
    LogoBitmap = atlas;
    return TRUE;
}

void MgpuPolicy::BaseFillLogoBitmap(UINT* pixels, UINT rowPitch) {
    if (!pixels || rowPitch == 0 || LogoTileWidth == 0 || LogoTileHeight == 0) return;
    const MgpuSettings* settings = Device && Device->Adapter ? Device->Adapter->Settings : nullptr;
    const AppProfile* profile = settings ? settings->AppProfile : nullptr;
    const bool recognised = profile && profile->AppId != 0;
    // At least 1, because the brightness step below divides by it.
    const UINT slots = Device && Device->Adapter && Device->Adapter->GpuSlotCount ? Device->Adapter->GpuSlotCount : 1;
    const UINT width = kHudLogoTiles * LogoTileWidth, height = kHudLogoTiles * LogoTileHeight;
    // The pitch arrives in bytes while pixels is indexed in 4-byte units.
    const UINT stride = rowPitch / 4u;
    for (UINT r = 0; r < height; ++r) {
        const UINT tileRow = r / LogoTileHeight;
        UINT colour = 0;
        for (UINT c = 0; c < width; ++c) {
            // The colour is picked at a tile's first column and held for the rest of its width.
            if (c % LogoTileWidth == 0) {
                const UINT tileColumn = c / LogoTileWidth;
                if (tileRow == 0 && !recognised) {
                    // Without a recognised application the first row is a brightness step per GPU.
                    const float n = float(slots);
                    // With 4 slots, column 0 gives 0.25 * 255 = 63 (0x3F) and column 3 gives 255.
                    // Columns past the slot count exceed 255 and wrap in the mask: with 2 slots,
                    // column 2 gives 382, which becomes 126.
                    const UINT g = UINT((float(tileColumn) / n + 1.0f / n) * 255.0f) & 0xFFu;
                    colour = g * 0x010101u;
                } else {
                    // The index runs from 0 to 6, so tiles on the same diagonal share a colour:
                    // row 1, column 2 and row 2, column 1 both take entry 3.
                    colour = kLogoColours[tileRow + tileColumn];
                }
            }
            pixels[size_t(r) * stride + c] = colour;
        }
    }
}

BOOL MgpuPolicy::BaseGetLogoRect(MgpuResource* surface, UINT* box) {
    if (!surface || !box) return FALSE;
    const UINT tw = LogoTileWidth, th = LogoTileHeight;
    const INT64 w = surface->Desc.Width, h = surface->Desc.Height;
    // Unrotated, the GPU number moves the tile right and LogoRow moves it down. For the rotations
    // below the same place is expressed in the surface's own coordinates: with rotation 3, width
    // 1920, tiles 64 wide and GPU 1, left is 1920 - 2 * 64 = 1792. Nothing is clipped here, so the
    // caller has to compare the box with the surface size.
    INT64 left = INT64(tw) * CurrentGpu, top = INT64(th) * LogoRow;
    if (surface->Desc.PropertyFlags & kResNotPreRotated) {
        switch (surface->Desc.Rotation) {
            case 2: left = INT64(tw) * LogoRow, top = h - (INT64(CurrentGpu) + 1) * th; break;
            case 3: left = w - (INT64(CurrentGpu) + 1) * tw, top = h - (INT64(LogoRow) + 1) * th; break;
            case 4: left = w - (INT64(LogoRow) + 1) * tw, top = INT64(th) * CurrentGpu; break;
            default: break;
        }
    }
    // A place before the surface's start wraps as the unsigned box does, outside the surface.
    box[0] = UINT(left), box[1] = UINT(top), box[2] = 0;
    // A left edge of -10 with a 64-pixel tile gives box[0] = 4294967286 and box[3] = 54, so only
    // the left and top values show that the tile lies outside.
    box[3] = UINT(left + tw), box[4] = UINT(top + th), box[5] = 1;
    return TRUE;
}

// --- the lines ---------------------------------------------------------------------------------

void MgpuPolicy::FormatHudTopologyLine(WCHAR* buffer) {
    if (!buffer || !Device || !Device->Adapter) return;
    MgpuAdapter* adapter = Device->Adapter;
    // When neither condition holds the buffer is not touched, so the caller must have put a
    // terminator in it. The same two values choose between the short and the full form below.
    const UINT hudMode = Device->SettingsWord(MgpuSettings::HudMode);
    if (hudMode != 1 && Mode != 2) return;
    const UINT n = adapter->GpuCount;
    WCHAR list[kGpuListChars] = {};
    for (UINT g = 0; g < n && g < kAdapterInfoGpus; ++g) {
        // A four-digit id makes "0x1234 ", 7 characters, which fills this buffer exactly with its
        // zero. The 50-character list therefore holds seven such ids before it is cut.
        WCHAR id[8];
        HudPrintfFixed8(id, TDN_W("0x%04X "), adapter->Info.Gpus[g].DeviceId);
        AppendText(list, kGpuListChars, id);
    }
    if (hudMode != 1) {
        HudPrintf(buffer, kHudLineChars, TDN_W("%d LinkedGpus (%s)\n"), int(n), list);
        return;
    }
    const UINT coreMode = Device->SettingsWord(MgpuSettings::CoreCountMode);
    const MgpuSettings* settings = adapter->Settings;
    // The settings object counts the cores only when its facts are there; otherwise the system is
    // asked with the configured mode.
    const UINT cpus = settings && settings->Facts() ? settings->CountCores() : CountProcessorsForMode(coreMode);
    HudPrintf(buffer, kHudLineChars,
              TDN_W("%d %s CPU, %s, %d LinkedGpus (%s)%s, HighPerfGpu %d, LowPwrGpu %d, DefaultGpu %d%s%s\n"), int(cpus),
              CoreCountModeName(coreMode), adapter->IsSymmetric() ? TDN_W("Symmetric") : TDN_W("Asymmetric"), int(n),
              list, TopologySuffix(Device->SettingsWord(MgpuSettings::TopologyMode)),
              int(Device->SettingsWord(MgpuSettings::HighPerfGpu)), int(Device->SettingsWord(MgpuSettings::LowPowerGpu)),
              int(adapter->Config.DefaultGpu), (adapter->Config.Flags & kMgpuConfigLdMode) ? TDN_W(", LD") : kEmpty,
              (PresentFlags & kPresentFlagCrossAdapterDisplay) ? TDN_W(", CrossAdapterDisplay") : kEmpty);
}

// Returns the number of characters placed in the buffer, without the terminator, or 0 when no line
// applies.
UINT MgpuPolicy::BaseGetHudAppLine(WCHAR* buffer, UINT chars) {
    if (!buffer || chars == 0 || !Device || !Device->Adapter) return 0;
    MgpuAdapter* adapter = Device->Adapter;
    const UINT hudMode = Device->SettingsWord(MgpuSettings::HudMode);
    if (hudMode != 1 && Mode != 2) return 0;
    const AppProfile* profile = adapter->Settings ? adapter->Settings->AppProfile : nullptr;
    const UINT apiKind = Device->GetApiKind();
    const WCHAR* api = apiKind == kAdapterApi9 ? TDN_W("DX9") : apiKind == kAdapterApi10 ? TDN_W("DX10+") : TDN_W("Unknown API");
    const WCHAR* exe = profile ? OrEmpty(profile->ExeFileName) : kEmpty;
    const WCHAR* subst = profile && profile->ForcedByTdm ? OrEmpty(profile->MatchFileName) : TDN_W("N/A");
    const WCHAR* origin = profile && profile->ProfileIsExternal ? TDN_W("External") : TDN_W("Internal");
    const WCHAR* name = profile ? OrEmpty(profile->DisplayName) : kEmpty;
    const UINT version = !profile ? 0 : adapter->GetApiKind() == kAdapterApi9 ? profile->ProfileVersion9 : profile->ProfileVersion10;
    int written = 0;
    if (hudMode != 1) {
        if (Device->SettingsWord(MgpuSettings::ProfileWord74) == 1) {
            written = HudPrintf(buffer, chars, TDN_W("%s, Exe: %s, Subst Exe: %s, %s Prof %s, Ver %d\n"), api, exe, subst,
                                origin, name, int(version));
        } else {
            written = HudPrintf(buffer, chars, TDN_W("%s, Exe: %s, Subst Exe: %s\n"), api, exe, subst);
        }
        // A negative result means the text was cut, and the buffer then holds chars - 1
        // characters.
        return written < 0 ? chars - 1 : UINT(written);
    }
    WCHAR package[kPackagePrefixChars] = {};
    if (profile && profile->IsPackagedApp) {
        // The prefix brings its own ", " so it vanishes for other applications. Of the 39 usable
        // characters 15 are the fixed word and 2 the separator, which leaves 22 for the name
        // before the separator is cut.
        HudPrintf(package, kPackagePrefixChars, TDN_W("MetroContainer %s, "), profile->PackagedExeName);
    }
    WCHAR memory[kMemoryListChars] = {};
    const bool foreign = (adapter->Config.Flags & kMgpuConfigGpu0Foreign) != 0;
    // With a foreign GPU 0 the list starts at GPU 1. The second bound keeps g inside the adapter's
    // GPU table.
    for (UINT g = foreign ? 1 : 0; g < adapter->GpuSlotCount && g < kAdapterInfoGpus; ++g) {
        UINT used = 0;
        if (Device->Qop) {
            // A fresh zeroed record for each GPU, so no figure from the previous query is carried
            // over.
            alignas(8) BYTE query[kMemoryInUseBytes] = {};
            Write32(query, 0, g);
            // Without the service, or when it returns anything but 0, the figure stays 0 and the
            // GPU is still listed.
            if (Device->Qop->Call(kQopMemoryInUse, query) == 0) used = Read32(query, 8);
        }
        // GPU 1 with 812 of 8192 MB in use gives "1: 812/8192 ", 12 of the 19 characters
        // available.
        WCHAR piece[20];
        HudPrintfFixed20(piece, TDN_W("%u: %u/%u "), g, used, adapter->Info.Gpus[g].MemoryMb);
        AppendText(memory, kMemoryListChars, piece);
    }
    written = HudPrintf(buffer, chars, TDN_W("%s, Exe: %s, Subst Exe: %s, %s Prof %s, Ver %d, %sEPMT %s, GpuMt %s%s, Mem (%s)\n"),
                        api, exe, subst, origin, name, int(version), package, Device->EpMtQueue ? TDN_W("ON") : TDN_W("OFF"),
                        Device->GpuMt.GpuMtThreadCount ? TDN_W("ON") : TDN_W("OFF"),
                        Device->IsThreadingDisabled() ? TDN_W(", AppDisableThreading") : kEmpty, memory);
    return written < 0 ? chars - 1 : UINT(written);
}

void MgpuPolicy::FormatHudMemoryLines(WCHAR* buffer) {
    if (!buffer || !Device || !Device->Adapter) return;
    MgpuAdapter* adapter = Device->Adapter;
    const UINT n = adapter->GpuCount < kKmtMaxPhysicalAdapters ? adapter->GpuCount : kKmtMaxPhysicalAdapters;
    // The lines are built by appending, so the buffer must start out as an empty string.
    buffer[0] = 0;
    KmtVideoMemoryReport report = {};
    report.PhysicalAdapterCount = n;
    if (!adapter->Kmt || adapter->Kmt->QueryVideoMemory(&report) != 0) {
        // Empty lines keep the bitmap's line count.
        for (UINT g = 0; g < n; ++g) AppendText(buffer, kHudLineChars, TDN_W("\n"));
        return;
    }
    const UINT hudMode = Device->SettingsWord(MgpuSettings::HudMode);
    WCHAR scratch[kScratchChars];
    for (UINT g = 0; g < n; ++g) {
        // Outside the full display no figures are printed; with Mode 2 a bare newline stands for
        // each GPU's line.
        if (hudMode != 1) {
            if (Mode == 2) AppendText(buffer, kHudLineChars, TDN_W("\n"));
            continue;
        }
        const KmtVideoMemoryCounts& m = report.Adapters[g];
        // The line is put together in steps because FormatSize writes from the start of its
        // buffer. All GPUs share the one output buffer, so text past kHudLineChars is dropped from
        // the last lines.
        HudPrintf(scratch, kScratchChars, TDN_W("GPU %d: Local [Usage: "), int(g));
        AppendText(buffer, kHudLineChars, scratch);
        FormatSize(scratch, kScratchChars, m.LocalCurrentUsage);
        AppendText(buffer, kHudLineChars, scratch);
        AppendText(buffer, kHudLineChars, TDN_W("/Budget: "));
        FormatSize(scratch, kScratchChars, m.LocalBudget);
        AppendText(buffer, kHudLineChars, scratch);
        AppendText(buffer, kHudLineChars, TDN_W("], NonLocal [Usage : "));
        FormatSize(scratch, kScratchChars, m.NonLocalCurrentUsage);
        AppendText(buffer, kHudLineChars, scratch);
        AppendText(buffer, kHudLineChars, TDN_W("/Budget: "));
        FormatSize(scratch, kScratchChars, m.NonLocalBudget);
        AppendText(buffer, kHudLineChars, scratch);
        AppendText(buffer, kHudLineChars, TDN_W("]\n"));
    }
}

// --- drawing -----------------------------------------------------------------------------------

void MgpuPolicy::ReleaseHudSurface() {
    // HudSurfaceAllowed is not touched, so DrawHud makes another bitmap only after something sets
    // it back to 1.
    HudTextSurface::Destroy(HudSurface);
    HudSurface = nullptr;
}

void MgpuPolicy::DrawHud(MgpuResource* surface, UINT subresource, UINT presentFlags) {
    if (!surface || !Device || !Device->Adapter) return;
    MgpuAdapter* adapter = Device->Adapter;
    // One answer serves both the line count and the decision to draw memory lines, which keeps the
    // two in step within a call.
    const bool newKmd = MgpuAdapter::IsKmdInterfaceAtLeast2000(adapter) != FALSE;

    // The line count is the first display's for the whole process.
    UINT lines = HudLineCount();
    if (lines == 0) {
        UINT decided = 0;
        // Two GPUs on a newer kernel driver give 3 + 2 = 5. If another thread stored its count
        // first, the exchange fails and puts that value in decided, so both threads use the same
        // number.
        const UINT mine = newKmd ? 3 + adapter->GpuCount : 3;
        lines = g_hudLines.compare_exchange_strong(decided, mine, std::memory_order_acq_rel) ? mine : decided;
    }

    // This has to come before the logo box and the atlas pitch, since both are computed from the
    // tile size.
    UpdateLogoSize(surface);
    UINT width = 0, height = 0;
    SurfaceSize(surface, subresource, &width, &height);

    // The logo: this frame's tile of the atlas (the GPU's column, the row of the frame).
    UINT logo[6] = {};
    if (LogoBitmap && CurrentGpu < kHudLogoTiles && LogoRow < kHudLogoTiles && GetLogoRect(surface, logo) &&
        logo[0] < width && logo[1] < height) {
        const UINT rowPitch = LogoTileWidth * 4u * kHudLogoTiles;
        // The tile's start is already known to lie on the surface, so only the far edges need
        // cutting back to its size.
        const D3D10_DDI_BOX box = {INT(logo[0]), INT(logo[1]), 0, INT(logo[3] < width ? logo[3] : width),
                                   INT(logo[4] < height ? logo[4] : height), 1};
        MgpuUploadRecord upload = {};
        upload.Resource = surface;
        upload.Subresource = subresource;
        upload.Box = &box;
        // Skips whole tile rows, then tiles within the row. For 64 x 32 tiles the pitch is 1024,
        // so LogoRow 1 and GPU 2 start at 32 * 1024 + 2 * 256 = 33280 bytes.
        upload.Data = reinterpret_cast<const BYTE*>(LogoBitmap) + size_t(LogoRow) * LogoTileHeight * rowPitch +
                      size_t(CurrentGpu) * LogoTileWidth * 4u;
        upload.RowPitch = rowPitch;
        upload.DepthPitch = rowPitch * LogoTileHeight * kHudLogoTiles;
        upload.CopyFlags = kLogoUpdateFlags;
        UpdateSubresourceUP(&upload);
    }

    const UINT hudMode = Device->SettingsWord(MgpuSettings::HudMode);
    // The logo above does not depend on the mode; from here on only the text is concerned.
    if (hudMode != 1 && Mode != 2) return;
    if (!HudSurface) {
        if (HudSurfaceAllowed != 1) return;
        // Cleared before the attempt, so a failure is not repeated on each later frame.
        HudSurfaceAllowed = 0;  // one attempt only
        HudTextSurface* text = HudTextSurface::Create();
        // One line more than the count is reserved: 5 lines give a height of 6 * 20 = 120 pixels.
        const HudTextSurfaceDesc desc = {kHudTextWidth, (lines + 1) * kHudTextLineHeight, kHudTextMargin, 0,
                                         kHudBackgroundComponents};
        if (!text || text->Init(&desc) != 1) {
            HudTextSurface::Destroy(text);
            return;
        }
        HudSurface = text;
    }

    WCHAR line[kHudLineChars];
    // Emptied before every formatter; otherwise one that writes nothing would leave the previous
    // line to be drawn twice.
    line[0] = 0;
    FormatHudTopologyLine(line);
    HudSurface->DrawWideText(line);
    line[0] = 0;
    GetHudAppLine(line, kHudLineChars);
    HudSurface->DrawWideText(line);
    line[0] = 0;
    GetHudPolicyLine(line, kHudLineChars, surface, presentFlags);
    HudSurface->DrawWideText(line);
    if (newKmd) {
        line[0] = 0;
        FormatHudMemoryLines(line);
        HudSurface->DrawWideText(line);
    }

    // Right of the logo tiles, the text keeping its aspect; turned with a surface shown rotated.
    const UINT rotation = (surface->Desc.PropertyFlags & kResNotPreRotated) ? surface->Desc.Rotation : 1;
    const INT64 w = HudSurface->Width, h = HudSurface->Height;
    // The text starts after one 64-pixel column per GPU slot, so three slots put it at x = 192.
    const INT64 x0 = INT64(adapter->GpuSlotCount) * kHudLogoColumnWidth;
    // Besides a surface too narrow for text, this keeps a zero bitmap width out of the division
    // below.
    if (x0 >= INT64(width) || w == 0) return;
    const INT64 x1 = x0 + w < INT64(width) ? x0 + w : INT64(width);
    // With two slots, a 1370 x 120 bitmap and a surface 1024 wide, x runs from 128 to 1024 and the
    // height becomes 896 * 120 / 1370 = 78. When the full width fits, d equals h.
    const INT64 d = (x1 - x0) * h / w;
    const INT64 W = width, H = height;
    UINT box[6] = {};
    bool inside = false;
    switch (rotation) {
        case 0:
        case 1: inside = ClipBox(x0, 0, x1, d, width, height, box); break;
        // Here the text runs up the left edge. On a 1080 x 1920 surface with two slots and a 1370
        // x 120 bitmap, x0 = 128, x1 = 1080 and d = 83, which gives the box (0, 840) to (83,
        // 1792). ClipBox cuts whatever passes the height, as x1 was limited by the width only.
        case 2: inside = ClipBox(0, H - x1, d, H - x0, width, height, box); break;
        case 3: inside = ClipBox(W - x1, H - d, W - x0, H, width, height, box); break;
        case 4: inside = ClipBox(W - d, x0, W, x1, width, height, box); break;
        default: break;
    }
    if (inside) Device->BlitHudBitmapToBox(HudSurface, surface, subresource, box);
}

}  // namespace tdn
