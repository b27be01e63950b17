// Multiplane-overlay presents on one GPU: the layer's overlay record rebuilt as the vendor's DXGI
// arguments for that GPU, and the positions of the runtime's DXGI context a queued present copies.
#pragma once

#include "core/overlay_present_records.h"
#include "ddi/dxgiddi.h"

namespace tdn {

// The later attribute form of the vendor from a plane's attributes of kind 3 or 4: every member,
// the u32 after StretchQuality from Trailing, and a heap copy of the dirty rectangles (null, and
// a count of 0, when there are none or the copy cannot be made). The destination owns the copy:
// FreeOverlayDirtyRects frees it.
void CopyOverlayPlaneAttributes(const OverlayPlaneAttributes& source, DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES1* destination);
void FreeOverlayDirtyRects(DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES* attributes);

// The runtime's DXGI context of an overlay present, as far as a queued present copies it.
constexpr UINT kOverlayContextBytes10 = 304;
constexpr UINT kOverlayContextBusy10 = 4;        // kind 2: 0 lets the present be queued
constexpr UINT kOverlayContextBusy1_10 = 8;      // kind 3
constexpr UINT kOverlayContextCount10 = 280;     // kind 2: the number of per-plane entries
constexpr UINT kOverlayContextCount1_10 = 284;   // kind 3
constexpr UINT kOverlayContextEntries10 = 288;   // pointer to the entries
constexpr UINT kOverlayContextEntryBytes10 = 120;
constexpr UINT kOverlayContextEntryRects10 = 80;  // an entry's dirty-rectangle pointer

}  // namespace tdn
