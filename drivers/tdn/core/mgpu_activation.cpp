// Opening GPUs on first use and closing those nothing needs, the display mode on the GPU that
// shows an output, and the cross-GPU service's mode switch.
#include "core/mgpu_device.h"

#include "base/byte_fields.h"
#include "core/mgpu_display_gpus.h"
#include "core/mgpu_resource.h"
#include "core/qop_device.h"

namespace tdn {

namespace {

// The service record of LoadDevice: the GPU mask, a pointer to the device handles, one result
// per GPU from byte 16.
constexpr SIZE_T kLoadRecordBytes = 208;
constexpr SIZE_T kLoadHandlesOffset = 8;
constexpr SIZE_T kLoadResultsOffset = 16;

// The service's mode entry with arguments {mode, value, flag}; the plain one is slot 16.
constexpr UINT kQopSetModeWithArguments = 35;

// The GPUs that show an output: its record's mask, GPU 0 without a record or for no output.
UINT OutputGpuMask(const MgpuDevice* d, UINT outputId) {
    if (outputId == kNoVidPnSource || !d->OutputGpuMasks) return 1;
    const auto* record = static_cast<const DisplayGpuRecord*>(HashTableFind(d->OutputGpuMasks, &outputId));
    return record ? record->GpuMask : 1u;
}

UINT LowestGpuOf(UINT mask) {
    for (UINT g = 0; g < 32; ++g) {
        if (HasGpu(mask, g)) return g;
    }
    return 0;
}

}  // namespace

UINT EnsureGpuDevice(MgpuDevice* d, UINT g) {
    if (!d || g >= kMgpuDeviceMaxGpus || g >= d->GpuCount()) return 1;
    if (!d->GpuDeviceHandles[g]) {
        const UINT result = d->CreateGpuDevice(g);
        if (result != 0) return result;
    }
    d->ActiveGpuMask |= 1u << g;
    d->PendingGpuMask &= ~(1u << g);
    QopDevice* qop = d->Qop;
    if (!qop || HasGpu(qop->GpuMask, g)) return 0;
    UINT64 handles[kMgpuDeviceMaxGpus] = {};
    for (UINT i = 0; i < d->GpuCount(); ++i) handles[i] = d->GpuDeviceHandles[i];
    alignas(8) BYTE record[kLoadRecordBytes] = {};
    Write32(record, 0, 1u << g);
    WritePtr(record, kLoadHandlesOffset, handles);
    GpuMtWaitIdleAll(&d->GpuMt);
    if (qop->Call(kQopLoadDevice, record) != 0) return 0;
    qop->GpuMask |= 1u << g;
    qop->GpuValues[g] = Read32(record, kLoadResultsOffset + 4 * SIZE_T(g));
    if (!IsOnForeignGpu0(d)) d->CreateCopyEngines();
    if (NeedsGpuContexts(d)) d->OpenGpuContexts(d->ContextGpuMask, d->ContextSyncGpuMask);
    return 0;
}

void MgpuDevice::ReleaseUnusedGpus() {
    if ((DeviceFlags & (kDeviceFlagLazyOpen | kDeviceFlagReevaluateGpus)) !=
        (kDeviceFlagLazyOpen | kDeviceFlagReevaluateGpus))
        return;
    UINT keep = (Adapter ? Adapter->GpuMask : 0u) | 1u;
    UINT shown = 0;
    for (PtrListNode* n = DisplayResources.Head; n; n = n->Next) {
        auto* r = static_cast<MgpuResource*>(n->Payload);
        const UINT output = OutputGpuMask(this, r->Desc.VidPnSourceId);
        shown |= output;
        if (r->IsListForm()) keep |= r->GpuMask;
        const UINT release = r->GpuMask & ~output & ~keep;
        for (UINT g = 0; g < kMgpuDeviceMaxGpus; ++g) {
            if (HasGpu(release, g)) r->DropGpu(this, g);
        }
    }
    const UINT unused = ActiveGpuMask & ~(keep | shown);
    if (unused) ReleaseGpus(unused);
    DeviceFlags &= ~kDeviceFlagReevaluateGpus;
}

UINT MgpuDevice::SetDisplayModeOnDisplayGpu(MgpuResource* r, UINT subresource) {
    if (!r) return 1;
    if (r->Desc.PropertyFlags & kResPrimary) {
        UpdateDisplayGpuRecord(this, r->Desc.VidPnSourceId, r->Desc.Width, r->Desc.Height);
        if (!r->CoversDisplayGpus(this)) return 1;
    }
    const UINT gpu = LowestGpuOf(OutputGpuMask(this, r->Desc.VidPnSourceId));
    DisplayModeRecord record = {r, subresource};
    const UINT result = SetDisplayModeOnGpu(gpu, &record);
    if (result == 0) DeviceFlags |= kDeviceFlagReevaluateGpus;
    return result;
}

UINT MgpuDevice::SetQopMode(UINT kind, UINT value, UINT flag) {
    if (Adapter && Adapter->LinkKind5 == 1) return 0;
    static constexpr UINT kModes[] = {3, 6, 0, 1};
    const UINT mode = kind < 4 ? kModes[kind] : 0u;
    GpuMtWaitIdleAll(&GpuMt);
    if (!Qop || !Qop->Table) return 1;
    if (Qop->Table->Slots[kQopSetModeWithArguments]) {
        alignas(8) BYTE record[16] = {};
        Write32(record, 0, mode);
        Write32(record, 4, value);
        Write32(record, 8, flag & 1u);
        return Qop->Call(kQopSetModeWithArguments, record) != 0 ? 1u : 0u;
    }
    if (value != 0) return 1;
    Qop->CallSlot16(mode);
    return 0;
}

}  // namespace tdn
