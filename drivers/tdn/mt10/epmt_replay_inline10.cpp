// The handlers of the inline EpMt commands: the presents, blits and DXGI calls (each hands its
// payload on as the call's argument record), the device functions, the query retry, the queued
// GPU-mode switch, the pipeline reset and the extension entries.
#include "mt10/epmt_replay10.h"

#include "base/heap.h"
#include "core/entry_records.h"
#include "core/mgpu_policy.h"
#include "d3d10/app_migration10.h"
#include "d3d10/mgpu_device10.h"
#include "d3d10/state_objects10.h"
#include "ddi10/direct_ddi10.h"
#include "mt10/epmt_record_util10.h"
#include "mt10/epmt_replay_util10.h"

#include <cstdio>
#include <cstring>

namespace tdn {
namespace {

// Lets the rotation and offer handlers pass the payload itself as the call's argument record.
// Offsets in the command count from its start, and the payload begins 16 bytes in, so a field at
// 24 in the command must be at 8 in the record. In these DXGI records the member named Resources
// is the number of resources and pResources is the array.
static_assert(offsetof(EpMtResourceListCmd, Device) - 16 == offsetof(DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES, hDevice) &&
                  offsetof(EpMtResourceListCmd, Resources) - 16 ==
                      offsetof(DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES, pResources) &&
                  offsetof(EpMtResourceListCmd, Count) - 16 == offsetof(DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES, Resources),
              "the payload reads as the rotation's record");
static_assert(offsetof(EpMtResourceListCmd, Count) - 16 == offsetof(DXGI_DDI_ARG_OFFERRESOURCES, Resources) &&
                  offsetof(EpMtResourceListCmd, Priority) - 16 == offsetof(DXGI_DDI_ARG_OFFERRESOURCES, Priority),
              "the payload reads as the offer's record");

using namespace EpMtRun;
using EpMtWrite::Get;

// A command whose work below is not built: E_NOTIMPL to the runtime, naming the handler and
// the operation it lacks.
void NotServed(MgpuDevice10* d, const char* handler, const char* missing) {
    // A line longer than 127 characters is cut and still ends in a terminator, so a long name
    // shortens the note and cannot overrun the buffer.
    char line[128];
    std::snprintf(line, sizeof line, "EpMtReplay10::%s needs %s", handler, missing);
    NoteMissingFunction10(line);
    d->SetDdiError(E_NOTIMPL);
}

// The channel's per-call block of a driver-extension record: {u32 GPU, u64 saved value}, its
// heap block's address in the 8 bytes before it. The saved value goes back into the record.
void* RestoreSavedValue(void* record) {
    // While the command is queued, bytes 8 to 15 of the record hold the block's address in place
    // of the value that belongs there. The copy overwrites that address, so the block is returned
    // for the caller to free. Call this once per record: a second call would take the restored
    // value for an address. A null block leaves the record as it is.
    BYTE* r = static_cast<BYTE*>(record);
    void* block = Get<void*>(r + 8);
    if (block) std::memcpy(r + 8, static_cast<BYTE*>(block) + 8, 8);
    return block;
}

// Entry 60's two array copies, plain private-heap blocks named by the record at 16 and 24.
void FreeRegionArrays(void* record) {
    BYTE* r = static_cast<BYTE*>(record);
    // The word at 32 says whether there are arrays at all. When it is zero, the two pointers are
    // neither read nor freed.
    if (!Get<UINT>(r + 32)) return;
    PrivateHeapFree(Get<void*>(r + 16));
    PrivateHeapFree(Get<void*>(r + 24));
    // Clears both 8-byte pointers, at 16 and 24, so that the record no longer names freed memory.
    std::memset(r + 16, 0, 16);
}

// Handlers test the result in the if that declares it, so a device without a policy skips the
// work.
MgpuPolicy* PolicyOf(MgpuDevice10* d) { return d->Policy; }

}  // namespace

namespace EpMtReplay10 {

void Present(void* payload, MtCommand*) {
    // The entry gets the address of the record inside the queued command, not a copy, so the
    // payload must stay alive until the call returns.
    DirectDxgi<PFNDDXGIDDI_PRESENT, DxgiMember::Present>()(&CommandOf<EpMtPresentCmd>(payload)->Args);
}
void Present1(void* payload, MtCommand*) {
    DirectDxgi<PFNDDXGIDDI_PRESENT1, DxgiMember::Present1>()(&CommandOf<EpMtPresent1Cmd>(payload)->Args);
}
void Blt(void* payload, MtCommand*) {
    DirectDxgi<PFNDDXGIDDI_BLT, DxgiMember::Blt>()(&CommandOf<EpMtBltCmd>(payload)->Args);
}
void Blt1(void* payload, MtCommand*) {
    DirectDxgi<PFNDDXGIDDI_BLT1, DxgiMember::Blt1>()(&CommandOf<EpMtBlt1Cmd>(payload)->Args);
}
void RotateResourceIdentities(void* payload, MtCommand*) {
    // Casts the payload directly where Present goes through an Args member. The static_asserts at
    // the top keep this layout true.
    DirectDxgi<PFNDDXGIDDI_ROTATE_RESOURCE_IDENTITIES, DxgiMember::RotateResourceIdentities>()(
        static_cast<DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES*>(payload));
}
void OfferResources(void* payload, MtCommand*) {
    DirectDxgi<PFNDDXGIDDI_OFFERRESOURCES, DxgiMember::OfferResources>()(
        static_cast<DXGI_DDI_ARG_OFFERRESOURCES*>(payload));
}
void TrimResidencySet(void* payload, MtCommand*) {
    DirectDxgi<PFNDDXGIDDI_TRIMRESIDENCYSET, DxgiMember::TrimResidencySet>()(
        &CommandOf<EpMtTrimCmd>(payload)->Args);
}
void PresentMultiplaneOverlay(void* payload, MtCommand*) {
    DirectDxgi<PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY, DxgiMember::PresentMultiplaneOverlay>()(
        &CommandOf<EpMtOverlayCmd>(payload)->Args);
}
// The later form's record begins as the earlier one's.
void PresentMultiplaneOverlay1(void* payload, MtCommand*) {
    DirectDxgi<PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY1, DxgiMember::PresentMultiplaneOverlay1>()(
        reinterpret_cast<DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1*>(&CommandOf<EpMtOverlayCmd>(payload)->Args));
}

void DeviceFunc164(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtDeviceFunc164Cmd>(payload);
    Direct<PFND3DWDDM2_0DDI_DEVICEFUNC164, DeviceMember::DeviceFunc164>()(
        DeviceHandle(c->Device), AsHandle<D3D10DDI_HRESOURCE>(c->Resource), UINT(c->Value));
}

void DeviceFunc175(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtDeviceFunc175Cmd>(payload);
    Direct<PFND3DWDDM2_6DDI_DEVICEFUNC175, DeviceMember::DeviceFunc175>()(
        DeviceHandle(c->Device), AsHandle<D3D10DDI_HRESOURCE>(c->Resource), c->First, c->Output, c->Third, c->Value);
}

// Sessions are not tracked by the policy.
void DestroyShaderCacheSession(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtOneHandleCmd>(payload);
    DestroyShaderCacheSession10(static_cast<ShaderCacheSession*>(SlotObject(c->Object)));
}

void QueryGetData(void* payload, MtCommand*) {
    // Reads only the device from the command. No query data is returned from here: the handler
    // just has the policy flush a stalled query.
    if (MgpuPolicy* p = PolicyOf(CommandOf<EpMtQueryRetryCmd>(payload)->Device)) p->FlushStalledQuery();
}

void SwitchGpuMode(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtSwitchGpuModeCmd>(payload);
    MigrateApp(c->Device, UINT(c->ToGpu0));
    // Cleared after the migration and with release order, so a thread that reads 0 with acquire
    // order also sees what the migration wrote.
    c->Device->QueuedModeSwitch.store(0, std::memory_order_release);
}

void ResetPipelineState(void* payload, MtCommand*) {
    NotServed(CommandOf<EpMtDeviceCmd>(payload)->Device, "ResetPipelineState", "MgpuDevice10::ResetPipelineState");
}

void Extension8(void* payload, MtCommand*) {
    NotServed(CommandOf<EpMtDeviceValueCmd>(payload)->Device, "Extension8", "MgpuDevice10::SendDriverExtension");
}

void Extension13(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtExtension13Cmd>(payload);
    // Entries 13, 14 and 19 get the address of a value inside the payload, and entry 18 gets null
    // because it has no argument.
    DirectExtension<13>()(DeviceHandle(c->Device), &c->Mode);
}
void Extension14(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtDeviceValueCmd>(payload);
    DirectExtension<14>()(DeviceHandle(c->Device), &c->Value);
}
void Extension18(void* payload, MtCommand*) {
    DirectExtension<18>()(DeviceHandle(CommandOf<EpMtDeviceCmd>(payload)->Device), nullptr);
}
void Extension19(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtDeviceValueCmd>(payload);
    DirectExtension<19>()(DeviceHandle(c->Device), &c->Value);
}

// The request's kind, then its arguments from byte 8; bytes 4 to 7 are not read.
void Extension15(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtExtensionDrawCmd>(payload);
    DrawDesc desc = {};
    desc.Kind = Get<UINT>(c->Request);
    // Copies as many bytes as the descriptor's block holds, so Request must be at least 8 bytes
    // longer than that block.
    std::memcpy(desc.Block, c->Request + 8, sizeof desc.Block);
    if (MgpuPolicy* p = PolicyOf(c->Device)) p->Draw(&desc);
}

void Extension34(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtExtensionRecordCmd>(payload);
    // Puts the saved value back and does not free the block it returns, unlike entries 46 and 47.
    RestoreSavedValue(c->Record);
    NotServed(c->Device, "Extension34", "MgpuDevice10::SendDriverExtension");
}
// Entries 46 and 47 own their per-call block.
void Extension46(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtExtensionRecordCmd>(payload);
    // The inner call has to finish first, because it copies the saved value out of the block that
    // is then freed.
    EpMtFreeOutOfLine(RestoreSavedValue(c->Record));
    NotServed(c->Device, "Extension46", "MgpuDevice10::SendDriverExtension");
}
void Extension47(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtExtensionRecordCmd>(payload);
    EpMtFreeOutOfLine(RestoreSavedValue(c->Record));
    NotServed(c->Device, "Extension47", "MgpuDevice10::SendDriverExtension");
}

void Extension49(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtExtensionRecordCmd>(payload);
    // The argument is read at byte 16, past the first 16 bytes, which hold the GPU number and the
    // saved value. Entries 55 and 58 find theirs at the same offset, with 55 reading 64 bits.
    if (MgpuPolicy* p = PolicyOf(c->Device)) p->SetGpuMask(Get<UINT>(static_cast<BYTE*>(c->Record) + 16));
}

void Extension50(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtExtension50Cmd>(payload);
    // Passes the addresses of the two slots in the payload, not their contents. The argument block
    // itself is on this stack and ends with the call.
    ExtensionTransferArgs args = {&c->First, &c->Second, c->Record};
    DirectExtension<50>()(DeviceHandle(c->Device), &args);
}

void Extension55(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtExtensionRecordCmd>(payload);
    if (MgpuPolicy* p = PolicyOf(c->Device)) p->DestroySyncObject(Get<UINT64>(static_cast<BYTE*>(c->Record) + 16));
}

void Extension58(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtExtensionRecordCmd>(payload);
    // The policy gets the word at byte 16 and also the whole record.
    if (MgpuPolicy* p = PolicyOf(c->Device)) p->DxExtCmd18Sub0(Get<UINT>(static_cast<BYTE*>(c->Record) + 16), c->Record);
}

void Extension60(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtExtension60Cmd>(payload);
    // The command owns its two array copies, so they are given back before the error is reported.
    FreeRegionArrays(c->Record);
    NotServed(c->Device, "Extension60", "MgpuDevice10::SubmitResourceRegions");
}

void Extension61(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtExtensionObjectCmd>(payload);
    // Entry 61 ends write access to the resource and entry 62 ends all access. Both take the
    // object pointer straight from the command, without a slot.
    if (MgpuPolicy* p = PolicyOf(c->Device)) p->EndWrites(static_cast<MgpuResource*>(c->Object), nullptr);
}
void Extension62(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtExtensionObjectCmd>(payload);
    if (MgpuPolicy* p = PolicyOf(c->Device)) p->EndAllAccess(static_cast<MgpuResource*>(c->Object), nullptr);
}

void Extension70(void* payload, MtCommand*) {
    auto* c = CommandOf<EpMtExtension70Cmd>(payload);
    if (MgpuPolicy* p = PolicyOf(c->Device)) p->DxExtCmd23Sub1(c->Record);
}

}  // namespace EpMtReplay10

// Returns true only for the three inline commands that own memory. Other inline commands also get
// false, and EpMtReleaseCommand10 then finds no match for them and frees nothing.
bool EpMtReleaseInlineCommand10(MtCommandHandler handler, void* payload) {
    using namespace EpMtReplay10;
    if (handler == &Extension46 || handler == &Extension47) {
        // The same restore and free as the handlers do, without the error report, since the call
        // is not being run. The record gets its saved value back here too.
        EpMtFreeOutOfLine(RestoreSavedValue(CommandOf<EpMtExtensionRecordCmd>(payload)->Record));
        return true;
    }
    if (handler == &Extension60) {
        // Reads the record through the same struct as Extension60, so a queued command's arrays
        // are freed by one function on both paths.
        FreeRegionArrays(CommandOf<EpMtExtension60Cmd>(payload)->Record);
        return true;
    }
    return false;
}

}  // namespace tdn
