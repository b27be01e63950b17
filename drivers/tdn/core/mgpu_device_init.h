// Initialisation and teardown of the multi-GPU device, shared by both API flavours.
//
// InitMgpuDevice gives a constructed device (whose flavour has opened the vendor devices of its
// first GPUs) its handle on the cross-GPU services, the pending GPUs' vendor devices where they
// cannot be opened later, the format translator, the policy, the copy engines and GPU contexts,
// the transfer engine, the caches and registries. TeardownMgpuDevice undoes it in a fixed order
// and handles every field that is still empty, so it is also the clean-up after a failed
// initialisation.
#pragma once

#include "core/mgpu_device.h"
#include "limiter/tarso.h"

namespace tdn {

// The engine record of the cross-GPU service's create and destroy engine slots.
struct QopEngineRecord {
    UINT Gpu;
    UINT Kind;  // 1 the GPU's copy engine, 3 the shared engine
    BYTE Rest[192];
};
static_assert(sizeof(QopEngineRecord) == 200, "200 bytes");
constexpr UINT kQopEngineCopy = 1;
constexpr UINT kQopEngineShared = 3;

// The context record of the context-handle slot; the handle comes back at +16.
struct QopContextRecord {
    UINT Gpu;
    UINT Kind;  // 0 the GPU's own context, 1 its copy-engine context
    UINT64 Reserved;
    UINT64 Handle;
    BYTE Rest[184];
};
static_assert(sizeof(QopContextRecord) == 208, "208 bytes");

// 0 success, 1 failure (the flavour then tears the device down). `kind` is the adapter's mode.
UINT InitMgpuDevice(MgpuDevice* device, const QopServiceTable* table, UINT kind);
// The sixteen steps; ends in the device's deleting destructor with flag 0 (the memory is the
// flavour's owner's).
void TeardownMgpuDevice(MgpuDevice* device);

// The frame-rate limiter's view of the device: its settings, adapter, escape and limiter fields,
// bound by address (so the seam may be made again for every call).
TarsoDeviceState LimiterSeam(MgpuDevice* device);

// The cached resource entries of the status-display and upload caches, and the display-GPU
// records of OutputGpuMasks: the destroy functions of their tables.
void ReleaseCachedResourceEntry(void* entry);
void ReleaseOutputGpuRecord(void* record);

}  // namespace tdn
