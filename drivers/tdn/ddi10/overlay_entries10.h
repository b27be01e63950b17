// The multiplane-overlay present entries.
#pragma once

#include "core/overlay_present_records.h"
#include "ddi10/direct_members10.h"

namespace tdn {

namespace DirectDdi10 {
// The present of several surfaces: the record for the policy's present (every surface, the
// first deciding), the GPUs no surface needs released, the frame counted (the allocation cache
// swept every ResourceSweepInterval frames), a flip-chain surface's copy count reported as
// BackBufferMultiplicity from kernel interface 0x2000 on, a windowed present of a rotating
// surface rotated, and the frame-interval cap without an EpMt queue and with a flip interval of 0.
// S_OK; E_OUTOFMEMORY, with nothing presented, when the surfaces cannot be held.
HRESULT APIENTRY Present1(DXGI_DDI_ARG_PRESENT1* args);
// The same on a copy of the runtime's first 80 bytes, BackBufferMultiplicity copied back.
HRESULT APIENTRY Present1WDDM2_2(DXGI_DDI_ARG_PRESENT1* args);
// The runtime's overlay present as the layer's record, handed to the policy's overlay present;
// the frame is counted (without the recycle sweep). The policy and the GPUs copy what they keep.
// S_OK, also when a GPU's driver fails (it reports through its error callback); E_OUTOFMEMORY,
// with nothing presented, when the planes cannot be held.
HRESULT APIENTRY PresentMultiplaneOverlay(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY* args);
HRESULT APIENTRY PresentMultiplaneOverlay1(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1* args);
// The WDDM 2.2 form: the runtime's record is the 48-byte DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1_2.
HRESULT APIENTRY PresentMultiplaneOverlay1WDDM2_2(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1* args);
// The questions about an output, asked of the GPU that drives it (the lowest of the output's
// display-GPU mask; GPU 0 for 0xFFFFFFFF or an output the device has no mask for) after its
// worker has run dry. The caps and the filter range answer the vendor's result and copy its
// answers back whatever it was; the colour-space support answers the layer's reading of the
// result and copies the answer back only on S_OK. E_FAIL when that GPU cannot be asked.
HRESULT APIENTRY GetMultiplaneOverlayCaps(DXGI_DDI_ARG_GETMULTIPLANEOVERLAYCAPS* args);
HRESULT APIENTRY GetMultiplaneOverlayFilterRange(DXGI_DDI_ARG_GETMULTIPLANEOVERLAYGROUPCAPS* args);
HRESULT APIENTRY CheckMultiplaneOverlayColorSpaceSupport(DXGI_DDI_ARG_CHECKMULTIPLANEOVERLAYCOLORSPACESUPPORT* args);
// The present durations the output's GPU supports around the one asked for
// (MgpuDevice::CheckPresentDurationSupportOnGpu with a PresentDurationRequest), copied back on
// success; the code's HRESULT.
HRESULT APIENTRY CheckPresentDurationSupport(DXGI_DDI_ARG_CHECKPRESENTDURATIONSUPPORT* args);
// The device's residency trim with the runtime's three trim flags; the code's HRESULT.
HRESULT APIENTRY TrimResidencySet(DXGI_DDI_ARG_TRIMRESIDENCYSET* args);
}

// The question of a present-duration check on the output's GPU: the output, the duration asked
// for, and the closest smaller and larger durations the GPU answers.
struct PresentDurationRequest {
    UINT VidPnSourceId;
    UINT DesiredPresentDuration;
    UINT ClosestSmaller;
    UINT ClosestLarger;
};

// The runtime's plane records of one overlay present turned into the record's planes and their
// attributes (count entries each, zero-filled by the caller): the plane list of the runtime's
// record, `later` for the later attribute form. A null plane of the list stays an empty plane.
void FillOverlayPlanes(const void* const* runtimePlanes, UINT count, bool later, OverlayPlane* planes,
                       OverlayPlaneAttributes* attributes);

TDN_DIRECT_DXGI10(Present1, &DirectDdi10::Present1)
TDN_DIRECT_DXGI10(CheckPresentDurationSupport, &DirectDdi10::CheckPresentDurationSupport)
TDN_DIRECT_DXGI10(TrimResidencySet, &DirectDdi10::TrimResidencySet)
TDN_DIRECT_DXGI10(GetMultiplaneOverlayCaps, &DirectDdi10::GetMultiplaneOverlayCaps)
TDN_DIRECT_DXGI10(GetMultiplaneOverlayFilterRange, &DirectDdi10::GetMultiplaneOverlayFilterRange)
TDN_DIRECT_DXGI10(CheckMultiplaneOverlayColorSpaceSupport, &DirectDdi10::CheckMultiplaneOverlayColorSpaceSupport)
TDN_DIRECT_DXGI10(Present1WDDM2_2, &DirectDdi10::Present1WDDM2_2)
TDN_DIRECT_DXGI10(PresentMultiplaneOverlay, &DirectDdi10::PresentMultiplaneOverlay)
TDN_DIRECT_DXGI10(PresentMultiplaneOverlay1, &DirectDdi10::PresentMultiplaneOverlay1)
TDN_DIRECT_DXGI10(PresentMultiplaneOverlay1WDDM2_2, &DirectDdi10::PresentMultiplaneOverlay1WDDM2_2)

}  // namespace tdn
