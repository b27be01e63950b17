/*
 * Puts a thin device between the Direct3D 9 runtime and the vendor's driver, so that most device
 * calls go straight through while a callback tracker follows the allocations. Creation lets the
 * tracker bring up the vendor's device with the vendor's function table captured in the wrapper,
 * then fills the runtime's table with forwarding members chosen by interface version. The
 * wrapper's pointer becomes the device handle, and each member turns it back into the vendor's
 * device. Opening a resource and creating a shared primary also update the tracker's records,
 * which its deallocation callback relies on later. Destruction takes down the vendor's device
 * before the tracker.
 */
#include "d3d9/passthrough_device9.h"

#include "base/table_forwarder.h"
#include "d3d9/adapter9.h"
#include "d3d9/callback_tracker9.h"
#include "d3d9/single_adapter9.h"

#include <cstring>

namespace tdn {
namespace {

// The handle is the pointer CreatePassThroughDevice9 stored in hDevice, so no lookup is needed. A
// null handle comes back as null.
PassThroughDevice9* DeviceOf(HANDLE handle) { return static_cast<PassThroughDevice9*>(handle); }

// The plain member of an entry: the vendor's entry with the vendor's device, every further
// argument unchanged and in order.
#define TDN_PASSTHROUGH9(name)                                                                     \
    table.pfn##name = &TableForwarder<&PassThroughDevice9::VendorFuncs, &PassThroughDevice9::VendorDevice, \
                                      &D3DDDI_DEVICEFUNCS::pfn##name, decltype(D3DDDI_DEVICEFUNCS::pfn##name)>::Call

// Every member, by entry.
D3DDDI_DEVICEFUNCS MakeMembers() {
    // Starts zeroed, so an entry that gets no member below stays null.
    D3DDDI_DEVICEFUNCS table = {};
    TDN_PASSTHROUGH9(SetRenderState);
    TDN_PASSTHROUGH9(UpdateWInfo);
    TDN_PASSTHROUGH9(ValidateDevice);
    TDN_PASSTHROUGH9(SetTextureStageState);
    TDN_PASSTHROUGH9(SetTexture);
    TDN_PASSTHROUGH9(SetPixelShader);
    TDN_PASSTHROUGH9(SetPixelShaderConst);
    TDN_PASSTHROUGH9(SetStreamSourceUm);
    TDN_PASSTHROUGH9(SetIndices);
    TDN_PASSTHROUGH9(SetIndicesUm);
    TDN_PASSTHROUGH9(DrawPrimitive);
    TDN_PASSTHROUGH9(DrawIndexedPrimitive);
    TDN_PASSTHROUGH9(DrawRectPatch);
    TDN_PASSTHROUGH9(DrawTriPatch);
    TDN_PASSTHROUGH9(DrawPrimitive2);
    TDN_PASSTHROUGH9(DrawIndexedPrimitive2);
    TDN_PASSTHROUGH9(VolBlt);
    TDN_PASSTHROUGH9(BufBlt);
    TDN_PASSTHROUGH9(TexBlt);
    TDN_PASSTHROUGH9(StateSet);
    TDN_PASSTHROUGH9(SetPriority);
    TDN_PASSTHROUGH9(Clear);
    TDN_PASSTHROUGH9(UpdatePalette);
    TDN_PASSTHROUGH9(SetPalette);
    TDN_PASSTHROUGH9(SetVertexShaderConst);
    TDN_PASSTHROUGH9(MultiplyTransform);
    TDN_PASSTHROUGH9(SetTransform);
    TDN_PASSTHROUGH9(SetViewport);
    TDN_PASSTHROUGH9(SetZRange);
    TDN_PASSTHROUGH9(SetMaterial);
    TDN_PASSTHROUGH9(SetLight);
    TDN_PASSTHROUGH9(CreateLight);
    TDN_PASSTHROUGH9(DestroyLight);
    TDN_PASSTHROUGH9(SetClipPlane);
    TDN_PASSTHROUGH9(GetInfo);
    TDN_PASSTHROUGH9(Lock);
    TDN_PASSTHROUGH9(Unlock);
    TDN_PASSTHROUGH9(CreateResource);
    TDN_PASSTHROUGH9(DestroyResource);
    TDN_PASSTHROUGH9(SetDisplayMode);
    TDN_PASSTHROUGH9(Present);
    TDN_PASSTHROUGH9(Flush);
    TDN_PASSTHROUGH9(CreateVertexShaderFunc);
    TDN_PASSTHROUGH9(DeleteVertexShaderFunc);
    TDN_PASSTHROUGH9(SetVertexShaderFunc);
    TDN_PASSTHROUGH9(CreateVertexShaderDecl);
    TDN_PASSTHROUGH9(DeleteVertexShaderDecl);
    TDN_PASSTHROUGH9(SetVertexShaderDecl);
    TDN_PASSTHROUGH9(SetVertexShaderConstI);
    TDN_PASSTHROUGH9(SetVertexShaderConstB);
    TDN_PASSTHROUGH9(SetScissorRect);
    TDN_PASSTHROUGH9(SetStreamSource);
    TDN_PASSTHROUGH9(SetStreamSourceFreq);
    TDN_PASSTHROUGH9(SetConvolutionKernelMono);
    TDN_PASSTHROUGH9(ComposeRects);
    TDN_PASSTHROUGH9(Blt);
    TDN_PASSTHROUGH9(ColorFill);
    TDN_PASSTHROUGH9(DepthFill);
    TDN_PASSTHROUGH9(CreateQuery);
    TDN_PASSTHROUGH9(DestroyQuery);
    TDN_PASSTHROUGH9(IssueQuery);
    TDN_PASSTHROUGH9(GetQueryData);
    TDN_PASSTHROUGH9(SetRenderTarget);
    TDN_PASSTHROUGH9(SetDepthStencil);
    TDN_PASSTHROUGH9(GenerateMipSubLevels);
    TDN_PASSTHROUGH9(SetPixelShaderConstI);
    TDN_PASSTHROUGH9(SetPixelShaderConstB);
    TDN_PASSTHROUGH9(CreatePixelShader);
    TDN_PASSTHROUGH9(DeletePixelShader);
    TDN_PASSTHROUGH9(CreateDecodeDevice);
    TDN_PASSTHROUGH9(DestroyDecodeDevice);
    TDN_PASSTHROUGH9(SetDecodeRenderTarget);
    TDN_PASSTHROUGH9(DecodeBeginFrame);
    TDN_PASSTHROUGH9(DecodeEndFrame);
    TDN_PASSTHROUGH9(DecodeExecute);
    TDN_PASSTHROUGH9(DecodeExtensionExecute);
    TDN_PASSTHROUGH9(CreateVideoProcessDevice);
    TDN_PASSTHROUGH9(DestroyVideoProcessDevice);
    TDN_PASSTHROUGH9(VideoProcessBeginFrame);
    TDN_PASSTHROUGH9(VideoProcessEndFrame);
    TDN_PASSTHROUGH9(SetVideoProcessRenderTarget);
    TDN_PASSTHROUGH9(VideoProcessBlt);
    TDN_PASSTHROUGH9(CreateExtensionDevice);
    TDN_PASSTHROUGH9(DestroyExtensionDevice);
    TDN_PASSTHROUGH9(ExtensionExecute);
    TDN_PASSTHROUGH9(CreateOverlay);
    TDN_PASSTHROUGH9(UpdateOverlay);
    TDN_PASSTHROUGH9(FlipOverlay);
    TDN_PASSTHROUGH9(GetOverlayColorControls);
    TDN_PASSTHROUGH9(SetOverlayColorControls);
    TDN_PASSTHROUGH9(DestroyOverlay);
    TDN_PASSTHROUGH9(QueryResourceResidency);
    TDN_PASSTHROUGH9(GetCaptureAllocationHandle);
    TDN_PASSTHROUGH9(CaptureToSysMem);
    TDN_PASSTHROUGH9(LockAsync);
    TDN_PASSTHROUGH9(UnlockAsync);
    TDN_PASSTHROUGH9(Rename);
    TDN_PASSTHROUGH9(CreateVideoProcessor);
    TDN_PASSTHROUGH9(SetVideoProcessBltState);
    TDN_PASSTHROUGH9(GetVideoProcessBltStatePrivate);
    TDN_PASSTHROUGH9(SetVideoProcessStreamState);
    TDN_PASSTHROUGH9(GetVideoProcessStreamStatePrivate);
    TDN_PASSTHROUGH9(VideoProcessBltHD);
    TDN_PASSTHROUGH9(DestroyVideoProcessor);
    TDN_PASSTHROUGH9(CreateAuthenticatedChannel);
    TDN_PASSTHROUGH9(AuthenticatedChannelKeyExchange);
    TDN_PASSTHROUGH9(QueryAuthenticatedChannel);
    TDN_PASSTHROUGH9(ConfigureAuthenticatedChannel);
    TDN_PASSTHROUGH9(DestroyAuthenticatedChannel);
    TDN_PASSTHROUGH9(CreateCryptoSession);
    TDN_PASSTHROUGH9(CryptoSessionKeyExchange);
    TDN_PASSTHROUGH9(DestroyCryptoSession);
    TDN_PASSTHROUGH9(EncryptionBlt);
    TDN_PASSTHROUGH9(GetPitch);
    TDN_PASSTHROUGH9(StartSessionKeyRefresh);
    TDN_PASSTHROUGH9(FinishSessionKeyRefresh);
    TDN_PASSTHROUGH9(GetEncryptionBltKey);
    TDN_PASSTHROUGH9(DecryptionBlt);
    TDN_PASSTHROUGH9(ResolveSharedResource);
    TDN_PASSTHROUGH9(VolBlt1);
    TDN_PASSTHROUGH9(BufBlt1);
    TDN_PASSTHROUGH9(TexBlt1);
    TDN_PASSTHROUGH9(Discard);
    TDN_PASSTHROUGH9(OfferResources);
    TDN_PASSTHROUGH9(ReclaimResources);
    TDN_PASSTHROUGH9(CheckDirectFlipSupport);
    TDN_PASSTHROUGH9(CheckMultiPlaneOverlaySupport);
    TDN_PASSTHROUGH9(PresentMultiPlaneOverlay);
    TDN_PASSTHROUGH9(Flush1);
    TDN_PASSTHROUGH9(CheckCounterInfo);
    TDN_PASSTHROUGH9(CheckCounter);
    TDN_PASSTHROUGH9(UpdateSubresourceUP);
    TDN_PASSTHROUGH9(Present1);
    TDN_PASSTHROUGH9(CheckPresentDurationSupport);
    TDN_PASSTHROUGH9(SetMarker);
    TDN_PASSTHROUGH9(SetMarkerMode);
    TDN_PASSTHROUGH9(TrimResidencySet);
    TDN_PASSTHROUGH9(AcquireResource);
    TDN_PASSTHROUGH9(ReleaseResource);
    // These three do more than forward: they release the wrapper, record opened allocations, and
    // claim a present source for a shared primary.
    table.pfnDestroyDevice = &PassThroughDdi9::DestroyDevice;
    table.pfnOpenResource = &PassThroughDdi9::OpenResource;
    table.pfnCreateResource2 = &PassThroughDdi9::CreateResource2;
    return table;
}

#undef TDN_PASSTHROUGH9

// The table is treated as a flat array of pointers, so entries can be addressed by index whatever
// their function types are.
constexpr UINT kEntries = sizeof(D3DDDI_DEVICEFUNCS) / sizeof(void*);
constexpr UINT kReservedEntry = 131;
constexpr UINT kOverlayCheckEntry = 129;   // with 130: from 0x4002 on
constexpr UINT kOverlayEntries = 2;
constexpr UINT kOverlayFromVersion = 0x4002;

// Newest first; a version takes the first row it reaches.
const PassThroughGate9 kGates[] = {
    {0x6001, 143, 143}, {0x5002, 141, 141}, {0x4002, 140, 140}, {0x3004, 131, 131}, {0x2003, 121, 121}, {0, 99, 99},
};

// Copies the pointer's bytes, which avoids reading a typed function pointer through an unrelated
// pointer type. The index is not checked here; the caller keeps it below kEntries.
void* Slot(const D3DDDI_DEVICEFUNCS& table, UINT k) {
    void* p;
    std::memcpy(&p, reinterpret_cast<const BYTE*>(&table) + SIZE_T(k) * sizeof(void*), sizeof p);
    return p;
}

void SetSlot(D3DDDI_DEVICEFUNCS* table, UINT k, void* p) {
    std::memcpy(reinterpret_cast<BYTE*>(table) + SIZE_T(k) * sizeof(void*), &p, sizeof p);
}

}  // namespace

// Fills the runtime's table in three steps: pick the row for the version, clear that many entries,
// then set those the vendor supports. It needs VendorFuncs filled and pDeviceFuncs pointing at the
// runtime's table.
void FillPassThroughDeviceFuncs9(PassThroughDevice9* device, D3DDDIARG_CREATEDEVICE* args) {
    if (!device || !args || !args->pDeviceFuncs) return;
    // Built on the first call and shared by all devices, which works because the members find
    // their device through the handle and not through the table.
    static const D3DDDI_DEVICEFUNCS kMembers = MakeMembers();
    const PassThroughGate9* gate = &kGates[0];
    for (const PassThroughGate9& g : kGates) {
        gate = &g;
        if (device->Version >= g.FromVersion) break;
    }
    // Entries skipped below must read as null. The amount follows the version because an older
    // runtime's table is shorter than the structure compiled here.
    std::memset(args->pDeviceFuncs, 0, SIZE_T(gate->Cleared) * sizeof(void*));
    for (UINT k = 0; k < gate->Fillable && k < kEntries; ++k) {
        if (k == kReservedEntry) continue;
        // Version 0x3004 may fill indexes 0 to 130, but this drops 129 and 130, so its last member
        // is at 128.
        if (k >= kOverlayCheckEntry && k < kOverlayCheckEntry + kOverlayEntries && device->Version < kOverlayFromVersion)
            continue;
        // An entry is offered only if the vendor filled the same one, so the runtime sees the
        // vendor's real capabilities. It is also why the members can call the vendor's entry
        // without testing it for null.
        if (Slot(device->VendorFuncs, k)) SetSlot(args->pDeviceFuncs, k, Slot(kMembers, k));
    }
}

// Serves both the runtime and a creation that failed halfway, so each part is released only if it
// is there. The wrapper is deleted whatever the vendor returns, and the handle is invalid
// afterwards.
HRESULT APIENTRY PassThroughDdi9::DestroyDevice(HANDLE handle) {
    PassThroughDevice9* device = DeviceOf(handle);
    if (!device) return E_INVALIDARG;
    HRESULT result = S_OK;
    if (device->VendorDevice && device->VendorFuncs.pfnDestroyDevice)
        result = device->VendorFuncs.pfnDestroyDevice(device->VendorDevice);
    // Comes after the vendor's own teardown, because the vendor can still issue callbacks such as
    // frees while it shuts down, and those go through the tracker.
    if (device->Tracker) CallbackTracker9::Destroy(device->Tracker);
    delete device;
    return result;
}

// Returns the new device, or null with the runtime's table pointer back in place. On success the
// runtime owns the device through hDevice and ends it with DestroyDevice.
PassThroughDevice9* CreatePassThroughDevice9(const DeviceCreateContext9* context) {
    if (!context || !context->ModeAdapter || !context->Args) return nullptr;
    auto* adapter = static_cast<SingleAdapter9*>(context->ModeAdapter);
    D3DDDIARG_CREATEDEVICE* args = context->Args;
    auto* device = new PassThroughDevice9();
    if (!device) return nullptr;
    // Kept aside because the vendor's table is redirected into the wrapper while the tracker
    // starts up.
    D3DDDI_DEVICEFUNCS* runtimeFuncs = args->pDeviceFuncs;
    device->Interface = args->Interface;
    device->Version = args->Version;
    // The vendor fills the device's copy of its table.
    args->pDeviceFuncs = &device->VendorFuncs;
    auto* tracker = new CallbackTracker9(adapter);
    if (tracker) {
        const CreateTrackerArgs9 trackerArgs = {adapter, args};
        // Anything but S_OK counts as failure. The tracker is stored in the device only on
        // success, so a failed one has to be destroyed here; DestroyDevice would not find it.
        if (tracker->Init(&trackerArgs) == S_OK) {
            device->Tracker = tracker;
            device->VendorDevice = tracker->VendorDevice;
        } else {
            CallbackTracker9::Destroy(tracker);
        }
    }
    // Has to happen before the table is filled. Otherwise the members would be written over
    // VendorFuncs and would end up forwarding to themselves.
    args->pDeviceFuncs = runtimeFuncs;
    if (!device->Tracker) {
        PassThroughDdi9::DestroyDevice(device);
        return nullptr;
    }
    // Replaces the handle the runtime will pass to every member, so that DeviceOf gets the wrapper
    // and not the vendor's device.
    args->hDevice = device;
    FillPassThroughDeviceFuncs9(device, args);
    return device;
}

// Lets the tracker look at the arguments first, then the vendor open the resource. If the tracker
// did not handle it, the allocations are recorded after the vendor has succeeded.
HRESULT APIENTRY PassThroughDdi9::OpenResource(HANDLE handle, D3DDDIARG_OPENRESOURCE* args) {
    PassThroughDevice9* device = DeviceOf(handle);
    CallbackTracker9* tracker = device->Tracker;
    const UINT first = args && args->NumAllocations && args->pOpenAllocationInfo ? args->pOpenAllocationInfo[0].hKMAllocation : 0;
    // Asked before CheckOpenResource, which may add the entry itself. An allocation that was
    // already tracked belongs to an earlier use and must survive a failed open.
    const bool known = first && tracker->AllocationMap.Contains(first);
    UINT handled = 0;
    HRESULT hr = tracker->CheckOpenResource(args, &handled);
    if (hr != S_OK) return hr;
    hr = device->VendorFuncs.pfnOpenResource(device->VendorDevice, args);
    if (hr != S_OK) {
        // What the tracker recorded for a resource the vendor did not open goes again.
        if (handled && first && !known) {
            // Goes before the erase, while the map still has the entry for `first`.
            if (handled == 2) tracker->DeallocateOnAllNodes(first);
            tracker->AllocationMap.Erase(first);
            // Without this a later allocation with the same handle value would be taken for the
            // opened primary in DeallocateCb.
            if (tracker->OpenedPrimaryAllocation == first) {
                tracker->OpenedPrimaryAllocation = 0;
                tracker->OpenedPrimaryResource = 0;
            }
        }
        return hr;
    }
    return handled ? S_OK : device->Tracker->TrackOpenedResource(0, args);
}

namespace {
constexpr UINT kSharedPrimaryFlags = 0x8800;  // Primary and SharedResource
constexpr UINT kDisplayableFlag2 = 0x8;
}  // namespace

HRESULT APIENTRY PassThroughDdi9::CreateResource2(HANDLE handle, D3DDDIARG_CREATERESOURCE2* args) {
    PassThroughDevice9* device = DeviceOf(handle);
    PresentSourceRecord* record = nullptr;
    // Both bits of the mask must be set: flags of 0x800 alone give 0x800, not 0x8800, and are
    // simply forwarded. A resource with several surfaces is not recorded either.
    if (args && (args->Flags & kSharedPrimaryFlags) == kSharedPrimaryFlags && (args->Flags2 & kDisplayableFlag2) &&
        args->SurfCount == 1) {
        for (PresentSourceRecord& source : device->Tracker->PresentSources) {
            // A non-zero Resource marks a record in use, and the first free one is taken. If none
            // is free, the vendor still creates the resource, just without a record.
            if (source.Resource) continue;
            source = PresentSourceRecord{};
            // Stored before the vendor's call, because the driver replaces hResource with its own
            // handle on return, while DeallocateCb is given the runtime's handle to match.
            source.Resource = UINT64(uintptr_t(args->hResource));
            source.VidPnSourceId = args->VidPnSourceId;
            // The bit DeallocateCb tests before it counts frees against this record.
            source.Flags = 1;
            record = &source;
            break;
        }
    }
    const HRESULT hr = device->VendorFuncs.pfnCreateResource2(device->VendorDevice, args);
    // A primary the vendor did not make is no present source: its record is free again.
    if (hr != S_OK && record) {
        // Released before the reset below, which clears the pointer to it.
        FreeAligned(record->Handles);
        *record = PresentSourceRecord{};
    }
    return hr;
}

}  // namespace tdn
