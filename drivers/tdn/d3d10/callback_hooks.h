// The callback tables the device hands to every vendor device, and the hooks in them.
//
// A vendor device knows the runtime's device and core layer as the device's address with its
// GPU index in the two low bits; every hook splits that handle, serialises the calls of several
// GPUs' drivers where worker threads make that necessary (CallbackLock) and calls the runtime's
// entry of the same index with the runtime's own handle.
#pragma once

#include "d3d10/mgpu_device10.h"

namespace tdn {

// Lock kinds of the callbacks whose lock can be skipped (settings word 175 names them).
enum : UINT {
    kCallbackKindLock = 0x1,
    kCallbackKindUnlock = 0x2,
    kCallbackKindAllocate = 0x4,
    kCallbackKindPresent = 0x8,
    kCallbackKindRender = 0x10,
    kCallbackKindSignal = 0x20,
    kCallbackKindWait = 0x40,
};

// The device and GPU of a vendor-facing handle.
inline MgpuDevice10* DeviceOfVendorHandle(const void* handle) {
    return reinterpret_cast<MgpuDevice10*>(reinterpret_cast<UINT_PTR>(handle) & ~UINT_PTR(3));
}
inline UINT GpuOfVendorHandle(const void* handle) { return UINT(reinterpret_cast<UINT_PTR>(handle) & 3u); }

// Takes CallbackLock when the device's rules ask for it (kind 0: the plain lock, which no
// setting skips); returns whether it was taken, for LeaveCallbackLock.
bool EnterCallbackLock(MgpuDevice10* device, UINT kind);
void LeaveCallbackLock(MgpuDevice10* device, bool taken);

// Writes the three hooked tables for DdiInterface, then prunes them.
void FillCallbackHooks(MgpuDevice10* device, const D3D10DDIARG_CREATEDEVICE* args);
// Clears each hook whose runtime entry is null, over the entries the runtime's Interface and
// Version say its tables hold.
void PruneCallbackHooks(MgpuDevice10* device, const D3D10DDIARG_CREATEDEVICE* args);

// What the status escape asks of the device's policy; the policy layer registers the queries
// (without them a policy's present-sync word is left as the vendor sent it and it is not
// taken to render on the secondary GPU).
struct MgpuStatusPolicyQueries {
    // 0: no present synchronisation, 1: synchronised; other answers leave the word.
    UINT (*NeedsPresentSync)(MgpuPolicy* policy, UINT gpu, UINT requestFlag, const void* resource);
    BOOL (*RendersOnSecondaryGpu)(MgpuPolicy* policy);
};
void SetMgpuStatusPolicyQueries(const MgpuStatusPolicyQueries& queries);

// Answers a vendor driver's status escape (code kEscapeMgpuStatus) in its packet of `size`
// bytes; false, with nothing written, when the packet is too short to hold the answer.
bool FillEscapeMgpuStatus(MgpuDevice10* device, void* packet, UINT size);

// --- core layer (callback_hooks_core.cpp) -----------------------------------------------------
// The hook of core-layer entry n for a device of interface `ddi`, null where the interface has
// no such entry: 0 the error report, the state refreshes (answered on the calling GPU's vendor
// device from its shadow, a pending GPU opened first), 24 and 40-45 forwarded, 25 opens a
// pending GPU, 34 the amortized processing (deferred while workers own the vendor calls).
void* CoreLayerHookFor(UINT n, UINT ddi);

// The batch-boundary callbacks of the EpMt and GpuMt workers: one deferred amortized-processing
// request reaches the runtime.
void EpMtIdleCallback(MgpuDevice10* device);
void GpuMtIdleCallback(MgpuDevice10* device);

// --- allocation callbacks ---------------------------------------------------------------------

// The hook of kernel-thunk entry n when it is one of the allocation callbacks (0-3, 22, 23, 46,
// 48), else null.
void* AllocationHookFor(UINT n);

// The vendor's allocation data as the allocation hook reads it: each field is used only where
// the vendor's data (of `size` bytes) holds it.
constexpr UINT kVendorSizeOffset = 0;
constexpr UINT kVendorMarkOffset = 102;
constexpr UINT kVendorChecksumOffset = 140;
constexpr UINT kVendorSubBlockOffset = 176;
// Sets the shared-private mark (bit 6 of the u16 at +102) and, when the vendor keeps a checksum,
// recomputes it over the words its size field names (no more than the data holds).
void MarkVendorAllocationData(BYTE* data, UINT size);

// The kernel driver's record that mirrors one GPU's allocation when its kernel interface
// predates per-allocation headers.
constexpr UINT kAllocationMirrorBytes = 348;
constexpr UINT kEscapeAllocationMirror = 0x1001F03;
// Fills `record` (kAllocationMirrorBytes); the vendor's sub-block words are 0 where the
// vendor's data does not hold the sub-block.
void BuildAllocationMirrorRecord(BYTE* record, UINT gpu, D3DKMT_HANDLE allocation, const BYTE* vendorData,
                                 UINT vendorSize);

}  // namespace tdn
