// The EpMt members of creation, destruction, flush and draw counting.
#include "mt10/epmt_entries10.h"

#include "base/system_services.h"
#include "core/mgpu_query.h"
#include "d3d10/mgpu_resource10.h"
#include "settings/mgpu_settings.h"

namespace tdn {

namespace {

// Meets the EpMt worker before doing creation, opening, destruction or flush work on the
// application thread, and counts draws. Ordinary resources and queries are created between a stall
// and a resume; primaries, opens, flushes and destructions that were not recorded drain the worker
// first. Two templates hold the create paths that the runtime's older and newer argument records
// share. A handle's private memory holds a pointer to the driver object, so the last-use id can be
// cleared only after the direct work has filled that memory.
constexpr UINT kNoContextType = 0xFF000000u;

MgpuResource10*& ResourceSlot(D3D10DDI_HRESOURCE h) { return *static_cast<MgpuResource10**>(h.pDrvPrivate); }

// A new or opened resource has no recorded use yet.
void ClearLastUse(D3D10DDI_HRESOURCE h) {
    // Both the handle memory and the pointer in it are tested, so a creation that left no object
    // is passed over.
    if (h.pDrvPrivate && ResourceSlot(h)) ResourceSlot(h)->EpMtLastUseBatchId = 0;
}

// Creation of ordinary resources stalls the worker; a primary or a resource bound for presenting
// first lets the worker run dry, and the present code hears that one was made.
template <typename Args, auto Direct>
void CreateResourceEntry(D3D10DDI_HDEVICE device, const Args* args, D3D10DDI_HRESOURCE h, D3D10DDI_HRTRESOURCE rt) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    if (IsPrimaryOrBoundAbove(args, false)) {
        d->PrimaryCreatedFlag = 1;
        // A drain has no matching resume, unlike the stall in the other branch.
        EpMtDrain(d);
        Direct(device, args, h, rt);
    } else {
        EpMtStall(d);
        Direct(device, args, h, rt);
        EpMtResume(d);
    }
    ClearLastUse(h);
}

template <typename Args>
void CreateQueryEntry(D3D10DDI_HDEVICE device, const Args* args, D3D10DDI_HQUERY h, D3D10DDI_HRTQUERY rt) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    EpMtStall(d);
    DirectDdi10::CreateQuery(device, args, h, rt);
    EpMtResume(d);
    // The worker already runs again here, but the runtime has not got its query back yet, so no
    // command can name it.
    if (!h.pDrvPrivate) return;
    if (auto* query = *static_cast<MgpuQuery**>(h.pDrvPrivate)) query->EpMtLastUseBatchId = 0;
}

BOOL FlushAfterDrain(D3D10DDI_HDEVICE device, UINT contextType, UINT flushFlags) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    // With the setting non-zero the flush ends here: nothing is drained or submitted, and the
    // caller gets FALSE.
    if (d->SettingsWord(MgpuSettings::EpMtIgnoreFlush) != 0) return FALSE;
    EpMtDrain(d);
    // Only the low two flag bits go on, so 7 becomes 3 and 4 becomes 0. A result of 0 from the
    // device's Flush is answered as TRUE.
    return d->Flush(contextType, flushFlags & 3u) == 0 ? TRUE : FALSE;
}

}  // namespace

void EpMtCountDraw(MgpuDevice10* device, EpMtCount count) {
    if (count == EpMtCount::Draw && device->DdiPacingEvent) {
        // Tested before the increment: with numDrawsToSync at 3 the checkpoint falls on the draw
        // that finds numDraws at 3, before that draw is counted. A value of 0 turns it off.
        if (device->numDraws == device->numDrawsToSync && device->numDrawsToSync != 0) DdiPacingSync(device);
        device->numDraws += 1;
    }
    device->FrameDrawCount += 1;
}

void DdiPacingSync(MgpuDevice10* device) {
    NoteMissingFunction10("DdiPacingSync");
    device->SetDdiError(E_NOTIMPL);
}

void APIENTRY EpMtDdi10::CreateResource(D3D10DDI_HDEVICE device, const D3D10DDIARG_CREATERESOURCE* args,
                                        D3D10DDI_HRESOURCE h, D3D10DDI_HRTRESOURCE rt) {
    CreateResourceEntry<D3D10DDIARG_CREATERESOURCE, &DirectDdi10::CreateResource>(device, args, h, rt);
}

void APIENTRY EpMtDdi10::CreateResource11(D3D10DDI_HDEVICE device, const D3D11DDIARG_CREATERESOURCE* args,
                                          D3D10DDI_HRESOURCE h, D3D10DDI_HRTRESOURCE rt) {
    CreateResourceEntry<D3D11DDIARG_CREATERESOURCE, &DirectDdi10::CreateResource11>(device, args, h, rt);
}

void APIENTRY EpMtDdi10::OpenResource(D3D10DDI_HDEVICE device, const D3D10DDIARG_OPENRESOURCE* args,
                                      D3D10DDI_HRESOURCE h, D3D10DDI_HRTRESOURCE rt) {
    EpMtDrain(MgpuDevice10::FromHandle(device));
    DirectDdi10::OpenResource(device, args, h, rt);
    ClearLastUse(h);
}

void APIENTRY EpMtDdi10::DestroyResource(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    // An empty slot means there is nothing to destroy, as on a second call after the direct path
    // below has cleared it.
    if (!h.pDrvPrivate || !ResourceSlot(h)) return;
    MgpuResource10* r = ResourceSlot(h);
    // A resource whose destruction may wait for the worker goes with a command; the object lives
    // until the worker reaches it.
    if ((r->Desc.PropertyFlags & kResSystemBacking) && d->EpMtQueue &&
        EpMtRecord10::DestroyResource(d, d->EpMtQueue, h) == 0)
        return;
    if (r->Desc.PropertyFlags & (kResPresent | kResPrimary)) {
        // Adds up over destructions: with the settings word at 2, two such resources raise the
        // count by 4.
        d->SyncPresentCount += d->SettingsWord(MgpuSettings::SyncPresentsAfterDestroy);
    }
    // Queued commands may still use the resource, so they must run before the object goes.
    EpMtDrain(d);
    DirectDdi10::DestroyResourceObject(d, r);
    ResourceSlot(h) = nullptr;
}

void APIENTRY EpMtDdi10::CreateQuery(D3D10DDI_HDEVICE device, const D3D10DDIARG_CREATEQUERY* args, D3D10DDI_HQUERY h,
                                     D3D10DDI_HRTQUERY rt) {
    CreateQueryEntry(device, args, h, rt);
}

void APIENTRY EpMtDdi10::CreateQueryWDDM2_0(D3D10DDI_HDEVICE device, const D3DWDDM2_0DDIARG_CREATEQUERY* args,
                                            D3D10DDI_HQUERY h, D3D10DDI_HRTQUERY rt) {
    CreateQueryEntry(device, args, h, rt);
}

void APIENTRY EpMtDdi10::Flush(D3D10DDI_HDEVICE device) { Flush11_1(device, 0); }

BOOL APIENTRY EpMtDdi10::Flush11_1(D3D10DDI_HDEVICE device, UINT flushFlags) {
    return FlushAfterDrain(device, kNoContextType, flushFlags);
}

BOOL APIENTRY EpMtDdi10::FlushWDDM2_0(D3D10DDI_HDEVICE device, UINT contextType, UINT flushFlags) {
    // The mask keeps the low four bits, so 0x12 becomes 2 and a caller's value can never equal
    // kNoContextType.
    return FlushAfterDrain(device, contextType & 0xFu, flushFlags);
}

}  // namespace tdn
