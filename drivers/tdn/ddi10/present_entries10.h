// The present, blit and DXGI entries.
#pragma once

#include "core/entry_records.h"
#include "ddi10/direct_members10.h"

namespace tdn {

namespace DirectDdi10 {
// The presents: the record for the policy's present, the GPUs no surface needs released, the
// frame counted (the allocation cache swept every ResourceSweepInterval frames), a windowed
// present of a rotating surface rotated, and the frame-interval cap without an EpMt queue and
// with a flip interval of 0. S_OK always; failures below reach the runtime through the
// drivers' error callbacks.
HRESULT APIENTRY Present(DXGI_DDI_ARG_PRESENT* args);
// A present blit counts and rotates as a present; a resolve blit resolves; any other blit is a
// copy of the source's first subresource (Blt) or of the call's source rectangle (Blt1).
HRESULT APIENTRY Blt(DXGI_DDI_ARG_BLT* args);
HRESULT APIENTRY Blt1(DXGI_DDI_ARG_BLT1* args);
// Every resource's worst residency over the GPUs it lives on; the first vendor failure ends it.
HRESULT APIENTRY QueryResourceResidency(DXGI_DDI_ARG_QUERYRESOURCERESIDENCY* args);
// The policy rotates the resources' identities; one needing staging transfers makes them all
// need them. E_OUTOFMEMORY without memory for the list.
HRESULT APIENTRY RotateResourceIdentities(DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES* args);
HRESULT APIENTRY ResolveSharedResource(DXGI_DDI_ARG_RESOLVESHAREDRESOURCE* args);
// The priority on each GPU of the resource; the application channel's tagged values are not
// priorities.
HRESULT APIENTRY SetResourcePriority(DXGI_DDI_ARG_SETRESOURCEPRIORITY* args);
// Each resource in order; E_INVALIDARG at the first the resource refuses (the earlier ones stay
// offered or reclaimed).
HRESULT APIENTRY OfferResources(DXGI_DDI_ARG_OFFERRESOURCES* args);
HRESULT APIENTRY ReclaimResources(DXGI_DDI_ARG_RECLAIMRESOURCES* args);
void APIENTRY CheckDirectFlipSupport(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE compositor,
                                     D3D10DDI_HRESOURCE application, UINT flags, BOOL* supported);
// The video sub-object: a value for the device (request kind 1) or the runtime's video table
// filled with this device's family. E_FAIL for other sub-objects, a request shorter than its
// 16 bytes, or when the GPUs refuse it.
HRESULT APIENTRY RetrieveSubObject(D3D10DDI_HDEVICE device, UINT32 subDeviceId, SIZE_T paramSize, void* params,
                                   SIZE_T outputSize, void* output);
}

// The steps every present entry shares: the policy's present with the GPUs no surface needs
// released first and the frame counted; the policy's rotation of the resources' identities;
// the frame-interval cap when the application's thread presents itself.
void PresentFrame10(MgpuDevice10* device, PresentRecord* record);
void RotatePresentIdentities10(MgpuDevice10* device, MgpuResource* const* resources, UINT count);
void WaitFrameIntervalIfDirect10(MgpuDevice10* device);

TDN_DIRECT_DXGI10(Present, &DirectDdi10::Present)
TDN_DIRECT_DXGI10(Blt, &DirectDdi10::Blt)
TDN_DIRECT_DXGI10(Blt1, &DirectDdi10::Blt1)
TDN_DIRECT_DXGI10(QueryResourceResidency, &DirectDdi10::QueryResourceResidency)
TDN_DIRECT_DXGI10(RotateResourceIdentities, &DirectDdi10::RotateResourceIdentities)
TDN_DIRECT_DXGI10(ResolveSharedResource, &DirectDdi10::ResolveSharedResource)
TDN_DIRECT_DXGI10(SetResourcePriority, &DirectDdi10::SetResourcePriority)
TDN_DIRECT_DXGI10(OfferResources, &DirectDdi10::OfferResources)
TDN_DIRECT_DXGI10(ReclaimResources, &DirectDdi10::ReclaimResources)
TDN_DIRECT_DEVICE10(CheckDirectFlipSupport, &DirectDdi10::CheckDirectFlipSupport)
TDN_DIRECT_OTHER10(RetrieveSubObject, &DirectDdi10::RetrieveSubObject)

}  // namespace tdn
