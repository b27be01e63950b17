/*
 * Holds the registered entry sets and writes one of them into the runtime's device, DXGI and video
 * tables. Static rows say which slot is written from which interface on, and the fill walks them
 * in order so that a later row replaces an earlier one for the same slot. Device entries are taken
 * by row number, DXGI and video entries by member. A set must be registered before a fill uses it,
 * and pruning against the vendor tables is a separate step that follows the device fill.
 */
#include "d3d10/entry_sets.h"

#include "d3d10/device_funcs.h"

namespace tdn {
namespace {

constexpr UINT kEpMtConstantBufferViaMap = 161;

using M = DeviceMember;

// The three row macros differ only in the kind they store. The entry type is dropped, because the
// table holds slots and members, not typed pointers.
#define TDN_ROW(gate, slot, member, type) {gate, slot, M::member, DeviceRowKind::Always},
#define TDN_EXACT_ROW(gate, slot, member, type) {gate, slot, M::member, DeviceRowKind::Exact},
#define TDN_VIA_MAP_ROW(gate, slot, member, type) {gate, slot, M::member, DeviceRowKind::ViaMap},
// Row i here belongs to Device[i] of a set, so reordering TDN_DEVICE_ROWS moves the entries of
// each set with it.
const DeviceSlotRow kDeviceRows[] = {TDN_DEVICE_ROWS(TDN_ROW, TDN_EXACT_ROW, TDN_VIA_MAP_ROW)};
#undef TDN_ROW
#undef TDN_EXACT_ROW
#undef TDN_VIA_MAP_ROW
// The count in the header is expanded from the same list by another macro; this catches the two
// drifting apart, which would shift or overrun Device.
static_assert(sizeof kDeviceRows / sizeof kDeviceRows[0] == kDeviceRowCount, "one row each");

// The video slots past the first 81 (and the three that change form), written while
// From <= DdiInterface <= UpTo.
struct VideoSlotRow {
    // Both bounds are inclusive; kAny as UpTo means the row has no upper end.
    UINT From, UpTo, Slot;
    VideoMember Member;
};
using V = VideoMember;
constexpr UINT kAny = ~0u;
// Slot 83 has two rows that do not overlap: 0xB0024 takes VideoFunc83, 0xB0025 takes
// VideoFunc83WDDM2_4. Slots 11 and 65 have only their later form here, as the earlier one comes
// from the loop over the first 81 slots.
const VideoSlotRow kVideoRows[] = {
    {0xB0020, kAny, 81, V::VideoFunc81},   {0xB0020, kAny, 82, V::VideoFunc82},
    {0xB0020, 0xB0024, 83, V::VideoFunc83}, {0xB0020, kAny, 84, V::VideoFunc84},
    {0xB0020, kAny, 85, V::VideoFunc85},   {0xB0020, kAny, 86, V::VideoFunc86},
    {0xB0020, kAny, 87, V::VideoFunc87},   {0xB0020, kAny, 88, V::VideoFunc88},
    {0xB0020, kAny, 89, V::VideoFunc89},   {0xB0020, kAny, 90, V::VideoFunc90},
    {0xB0020, kAny, 91, V::Nop},           {0xB0020, kAny, 92, V::FailStub},
    {0xB0020, kAny, 93, V::Nop},           {0xB0022, kAny, 94, V::Nop},
    {0xB0022, kAny, 95, V::Nop},           {0xB0025, kAny, 11, V::VideoDecoderBeginFrameWDDM2_4},
    {0xB0025, kAny, 65, V::NegotiateCryptoSessionKeyExchangeWDDM2_4},
    {0xB0025, kAny, 83, V::VideoFunc83WDDM2_4}, {0xB0025, kAny, 96, V::VideoFunc96},
};
constexpr UINT kVideoPublishedSlots = 81;  // 0-80 take the member of their own name
// The first loop of FillVideoFuncs uses the slot number as the member number; a member inserted
// early in the list would break that, and these checks stop the build.
static_assert(UINT(V::VideoDecoderBeginFrame) == 11 && UINT(V::NegotiateCryptoSessionKeyExchange) == 65 &&
                  UINT(V::GetCaptureHandle) == kVideoPublishedSlots - 1,
              "the first video members are in published order");

// Starts as all null, which is how an unregistered set is recognised.
const EntrySet10* gEntrySets[UINT(EntrySetKind::Count)] = {};

UINT MajorOf(UINT iface) { return iface >> 16; }
UINT MinorOf(UINT iface) { return iface & 0xFFFFu; }

// Writes in rising interface order, so later blocks replace earlier ones. At 0xB0022 slot 9 first
// gets OfferResources or null and then OfferResources1, while slot 10 keeps the first choice.
// Slots 13 and 15 are not touched. Members are written without a null test.
void FillDxgiFuncs(void** dxgi, const D3D10DDIARG_CREATEDEVICE* args, const EntrySet10& set, UINT offerReclaim) {
    using D = DxgiMember;
    const auto put = [&](UINT slot, D member) { dxgi[slot] = set.Dxgi[UINT(member)]; };
    const UINT iface = args->Interface;
    // The cast works because the first seven members of DxgiMember stand in slot order, 0 to 6.
    for (UINT k = 0; k < 7; ++k) put(k, D(k));  // Present .. Blt in published order
    if (WritesResolveSharedResource(iface, args->Version)) put(7, D::ResolveSharedResource);
    if ((MajorOf(iface) == 11 && MinorOf(iface) >= 14) || MajorOf(iface) > 11) {
        put(8, D::Blt1);
        // Null is written on purpose when not all GPUs support offer and reclaim, so that a value
        // already in the slot does not stay.
        dxgi[9] = offerReclaim ? set.Dxgi[UINT(D::OfferResources)] : nullptr;
        dxgi[10] = offerReclaim ? set.Dxgi[UINT(D::ReclaimResources)] : nullptr;
    }
    if (iface >= 0xB0010) {
        put(16, D::Present1);
        put(17, D::CheckPresentDurationSupport);
        put(11, D::GetMultiplaneOverlayCaps);
        put(12, D::GetMultiplaneOverlayFilterRange);
        put(14, D::PresentMultiplaneOverlay);
    }
    if (iface >= 0xB0020) {
        put(18, D::TrimResidencySet);
        put(19, D::CheckMultiplaneOverlayColorSpaceSupport);
        put(20, D::PresentMultiplaneOverlay1);
    }
    if (iface >= 0xB0022) {
        put(9, D::OfferResources1);
        put(21, D::ReclaimResources1);
    }
    // At exactly 0xB0023 the high word of the version decides: 5 or more takes the later forms, 4
    // keeps the ones written above. From 0xB0024 on the version does not matter.
    if (iface > 0xB0023 || (iface == 0xB0023 && (args->Version >> 16) >= 5)) {
        put(16, D::Present1WDDM2_2);
        put(20, D::PresentMultiplaneOverlay1WDDM2_2);
    }
}

}

// Stores the pointer and copies nothing, so the set must stay alive as long as a device may be
// filled from it. A second call for the same kind replaces the first.
void RegisterEntrySet10(EntrySetKind kind, const EntrySet10* set) { gEntrySets[UINT(kind)] = set; }

// Null for a kind that has not been registered; kind must be below Count.
const EntrySet10* EntrySet10Of(EntrySetKind kind) { return gEntrySets[UINT(kind)]; }

const DeviceSlotRow* DeviceSlotRows(UINT* count) {
    *count = UINT(sizeof kDeviceRows / sizeof kDeviceRows[0]);
    return kDeviceRows;
}

// Walks the rows in order and lets the last one that applies win. At 0xB0010 slot 48 gets Flush
// from gate 0, then Flush11_1 from gate 0xB000F; the 0xB0020 row is passed over. A null device or
// DXGI table from the runtime is skipped, but the extension table and SwitchGpuMode are still
// written.
void FillDeviceFuncs(MgpuDevice10* device, D3D10DDIARG_CREATEDEVICE* args, const EntrySet10& set) {
    const UINT iface = device->DdiInterface;
    const bool viaMap = device->SettingsWord(kEpMtConstantBufferViaMap) != 0;
    void** funcs = reinterpret_cast<void**>(args->pDeviceFuncs);
    for (UINT i = 0; i < kDeviceRowCount && funcs; ++i) {
        const DeviceSlotRow& row = kDeviceRows[i];
        // An Exact row is skipped on any other interface, newer ones included; the other kinds
        // only on an older one.
        if (row.Kind == DeviceRowKind::Exact ? iface != row.Gate : iface < row.Gate) continue;
        // A ViaMap row comes straight after the ordinary row for its slot, so skipping it leaves
        // the ordinary entry in place. Only this kind is tested for a null member; other rows
        // write what the set holds.
        if (row.Kind == DeviceRowKind::ViaMap && !(viaMap && set.Device[i])) continue;
        funcs[row.Slot] = set.Device[i];
    }
    void** dxgi = reinterpret_cast<void**>(args->DXGIBaseDDI.pDXGIDDIBaseFunctions);
    if (dxgi) FillDxgiFuncs(dxgi, args, set, AllGpusOfferReclaim(device));
    if (iface >= 0xB000F && args->ppfnRetrieveSubObject) *args->ppfnRetrieveSubObject = set.RetrieveSubObject;
    for (UINT k = 0; k < kDeviceExtensionEntries; ++k) {
        // Slot 64 of the extension table keeps the value it had before the fill.
        if (k != 64) device->DeviceExtensionTable[k] = set.Extension[k];
    }
    device->SwitchGpuMode = set.SwitchGpuMode;
}

// Writes the 81 published slots first and then the rows that depend on the interface. The entries
// go in as the set holds them, with no null test.
void FillVideoFuncs(const MgpuDevice10* device, D3D11_1DDI_VIDEODEVICEFUNCS* table, const EntrySet10& set) {
    if (!table) return;
    void** funcs = reinterpret_cast<void**>(table);
    const UINT iface = device->DdiInterface;
    for (UINT k = 0; k < kVideoPublishedSlots; ++k) {
        const bool changesForm = k == UINT(V::VideoDecoderBeginFrame) || k == UINT(V::NegotiateCryptoSessionKeyExchange);
        // Slots 11 and 65 change form at 0xB0025. Above 0xB0024 they are left out here and written
        // by the rows below instead.
        if (!changesForm || iface <= 0xB0024) funcs[k] = set.Video[k];
    }
    for (const VideoSlotRow& row : kVideoRows) {
        if (iface >= row.From && iface <= row.UpTo) funcs[row.Slot] = set.Video[UINT(row.Member)];
    }
}

// Makes one pair of fills for each kind. The result of EntrySet10Of is dereferenced, so the kind
// must be registered before either is called, even when the request is null.
#define TDN_FILLS(kind)                                                                                  \
    void FillDeviceFuncs##kind(MgpuDevice10* device, D3D10DDIARG_CREATEDEVICE* args) {                   \
        FillDeviceFuncs(device, args, *EntrySet10Of(EntrySetKind::kind));                                \
    }                                                                                                    \
    void FillVideoFuncs##kind(const MgpuDevice10* device, const D3D11_1DDI_RETRIEVESUBOBJECT_PARAMS* request) { \
        FillVideoFuncs(device, request ? request->pVideoFuncs : nullptr, *EntrySet10Of(EntrySetKind::kind)); \
    }
// The argument is pasted into both function names and into EntrySetKind::, so it must be spelled
// exactly as the enumerator.
TDN_FILLS(Direct)
TDN_FILLS(Locked)
TDN_FILLS(EpMt)
TDN_FILLS(EpMtLocked)
#undef TDN_FILLS

}
