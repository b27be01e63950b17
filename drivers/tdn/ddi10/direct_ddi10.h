// The device entries run on the calling thread (DirectDdi10) and the same under DeviceLock
// (LockedDdi10). Members not served yet answer E_NOTIMPL naming themselves.
#pragma once

#include "d3d10/entry_sets.h"

namespace tdn {

namespace DirectDdi10 {
// Ends the device: its current state block goes, then the shared teardown, which ends the
// policy, the workers and the per-GPU devices and runs the destructor. The runtime keeps the
// memory.
void APIENTRY DestroyDevice(D3D10DDI_HDEVICE device);
const EntrySet10& Set();
}

namespace LockedDdi10 {
const EntrySet10& Set();
}

// Registers both sets with the device's fill.
void RegisterDdi10EntrySets();

}
