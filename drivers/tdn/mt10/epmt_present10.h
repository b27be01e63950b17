// The EpMt presents: a present the worker may run later is written as one command, its batch
// remembered in the ring of present marks and flushed; the application then records the next
// frame while the worker presents. The ring bounds how far ahead the application runs. Presents
// that may not be queued drain the worker and run here. Also the other DXGI members, each by
// how it meets the worker.
#pragma once

#include "ddi10/present_entries10.h"
#include "mt10/epmt_sync10.h"

namespace tdn {

class MgpuResource;

// Before a present is queued: with the ring full, the oldest mark leaves it and this thread
// waits until the worker has run that mark's batch.
void EpMtThrottlePresents(MgpuDevice10* device);
// A mark for the present about to be written; null without memory (the present then runs here).
INT64* EpMtAllocPresentMark();
// After the present command was written: the mark takes the open batch's id, joins the ring,
// and the batch goes to the worker.
void EpMtPushPresentMark(MgpuDevice10* device, INT64* mark);
// Every mark leaves the ring, with no wait (a synchronous present has drained the worker).
void EpMtClearPresentMarks(MgpuDevice10* device);
// 1 when a present of these surfaces may be queued, else 0.
UINT EpMtCanQueuePresent(MgpuDevice10* device, MgpuResource* source, MgpuResource* destination, UINT isFlip);

namespace EpMtDdi10 {
HRESULT APIENTRY Present(DXGI_DDI_ARG_PRESENT* args);
HRESULT APIENTRY Present1(DXGI_DDI_ARG_PRESENT1* args);
HRESULT APIENTRY Present1WDDM2_2(DXGI_DDI_ARG_PRESENT1* args);
HRESULT APIENTRY Blt(DXGI_DDI_ARG_BLT* args);
HRESULT APIENTRY Blt1(DXGI_DDI_ARG_BLT1* args);
HRESULT APIENTRY PresentMultiplaneOverlay(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY* args);
HRESULT APIENTRY PresentMultiplaneOverlay1(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1* args);
HRESULT APIENTRY PresentMultiplaneOverlay1WDDM2_2(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1* args);
HRESULT APIENTRY GetGammaCaps(DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS* args);
HRESULT APIENTRY SetDisplayMode(DXGI_DDI_ARG_SETDISPLAYMODE* args);
HRESULT APIENTRY SetResourcePriority(DXGI_DDI_ARG_SETRESOURCEPRIORITY* args);
HRESULT APIENTRY QueryResourceResidency(DXGI_DDI_ARG_QUERYRESOURCERESIDENCY* args);
HRESULT APIENTRY ResolveSharedResource(DXGI_DDI_ARG_RESOLVESHAREDRESOURCE* args);
HRESULT APIENTRY GetMultiplaneOverlayCaps(DXGI_DDI_ARG_GETMULTIPLANEOVERLAYCAPS* args);
HRESULT APIENTRY GetMultiplaneOverlayFilterRange(DXGI_DDI_ARG_GETMULTIPLANEOVERLAYGROUPCAPS* args);
HRESULT APIENTRY CheckMultiplaneOverlayColorSpaceSupport(DXGI_DDI_ARG_CHECKMULTIPLANEOVERLAYCOLORSPACESUPPORT* args);
HRESULT APIENTRY CheckPresentDurationSupport(DXGI_DDI_ARG_CHECKPRESENTDURATIONSUPPORT* args);
HRESULT APIENTRY RotateResourceIdentities(DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES* args);
HRESULT APIENTRY OfferResources(DXGI_DDI_ARG_OFFERRESOURCES* args);
HRESULT APIENTRY ReclaimResources(DXGI_DDI_ARG_RECLAIMRESOURCES* args);
HRESULT APIENTRY TrimResidencySet(DXGI_DDI_ARG_TRIMRESIDENCYSET* args);
}  // namespace EpMtDdi10

// The DXGI members the EpMt set serves with an entry of its own.
template <UINT Member>
struct EpMtDxgiMember10 {
    static constexpr bool Served = false;
};
#define TDN_EPMT_DXGI10(member)                                     \
    template <>                                                     \
    struct EpMtDxgiMember10<UINT(DxgiMember::member)> {             \
        static constexpr bool Served = true;                        \
        template <typename T>                                       \
        static void* Entry() {                                      \
            return reinterpret_cast<void*>(static_cast<T>(&EpMtDdi10::member)); \
        }                                                           \
    };
TDN_EPMT_DXGI10(Present)
TDN_EPMT_DXGI10(Present1)
TDN_EPMT_DXGI10(Present1WDDM2_2)
TDN_EPMT_DXGI10(Blt)
TDN_EPMT_DXGI10(Blt1)
TDN_EPMT_DXGI10(PresentMultiplaneOverlay)
TDN_EPMT_DXGI10(PresentMultiplaneOverlay1)
TDN_EPMT_DXGI10(PresentMultiplaneOverlay1WDDM2_2)
TDN_EPMT_DXGI10(GetGammaCaps)
TDN_EPMT_DXGI10(SetDisplayMode)
TDN_EPMT_DXGI10(SetResourcePriority)
TDN_EPMT_DXGI10(QueryResourceResidency)
TDN_EPMT_DXGI10(ResolveSharedResource)
TDN_EPMT_DXGI10(GetMultiplaneOverlayCaps)
TDN_EPMT_DXGI10(GetMultiplaneOverlayFilterRange)
TDN_EPMT_DXGI10(CheckMultiplaneOverlayColorSpaceSupport)
TDN_EPMT_DXGI10(CheckPresentDurationSupport)
TDN_EPMT_DXGI10(RotateResourceIdentities)
TDN_EPMT_DXGI10(OfferResources)
TDN_EPMT_DXGI10(ReclaimResources)
TDN_EPMT_DXGI10(TrimResidencySet)
#undef TDN_EPMT_DXGI10

}  // namespace tdn
