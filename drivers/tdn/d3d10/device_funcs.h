// The runtime's device and DXGI tables after the entry-set fill: the entries the vendor
// drivers do not offer are taken back out.
#pragma once

#include "d3d10/mgpu_device10.h"

namespace tdn {

// How many device-table entries the runtime's interface holds for pruning (174 from 0xB0023
// on: the two last entries are never cleared).
UINT PrunedDeviceEntryCount(UINT runtimeInterface);
// Whether the DXGI table gets ResolveSharedResource (entry 7) for this interface and version.
bool WritesResolveSharedResource(UINT runtimeInterface, UINT version);
// How many DXGI entries are compared with the vendor tables.
UINT PrunedDxgiEntryCount(UINT runtimeInterface, UINT version);
// 1 when the runtime offers and reclaims allocations (kernel-thunk entries 22 and 23) and the
// DXGI table of every GPU has OfferResources and ReclaimResources; else 0.
UINT AllGpusOfferReclaim(const MgpuDevice10* device);
// Clears every runtime device and DXGI entry that an active GPU created with the runtime's own
// interface left null; then, from DXGI 11.14 on and unless settings word 49 is set, DXGI
// entries 9 and 10.
void PruneDeviceFuncs(MgpuDevice10* device, D3D10DDIARG_CREATEDEVICE* args);

}
