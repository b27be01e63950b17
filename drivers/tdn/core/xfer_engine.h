// The device's transfer engine record: its staging rings by key and the sizes and budget they
// are made with.
#pragma once

#include "base/hash_table.h"
#include "win32/win32.h"

namespace tdn {

class MgpuDevice;

struct XferEngine {
    MgpuDevice* Device;
    HashTable* StagingRings;
    UINT DirectRingSize;
    UINT TiledRingSize;
    UINT StagingSyncCount;
    UINT StagingBudget;

    // The destroy function of the staging-ring table: frees one ring (nothing while the engine
    // makes none).
    static void FreeStagingRing(void* ring);
};

}  // namespace tdn
