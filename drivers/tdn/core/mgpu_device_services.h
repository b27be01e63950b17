// The records and free functions of the device's copy, flush and residency services (the members are
// declared with MgpuDevice).
#pragma once

#include "core/mgpu_copy_records.h"
#include "core/subresource_layout.h"
#include "win32/win32.h"

namespace tdn {

class MgpuDevice;
class MgpuResource;

// The status-display bitmap: its first operation fills a resource of its size and format.
struct MgpuHudBitmap {
    virtual void Fill(MgpuDevice* device, MgpuResource* resource) = 0;
    virtual ~MgpuHudBitmap() = default;
    UINT Width = 0;
    UINT Height = 0;
    UINT Depth = 1;
    INT Format = 0;
};

// An entry of HudBitmapCache: the internal resource, released with the entry.
struct MgpuCachedResource {
    MgpuDevice* Device;
    MgpuResource* Resource;
};

// Slot 177's argument.
struct MgpuMarkerModeArgs {
    UINT Type;
    UINT Flags;
};

// Slots 181 and 182.
struct MgpuResourceKeyArgs {
    MgpuResource* Resource;
    UINT64 Key;
};

// The ring's capacity; a record beyond it frees the oldest.
constexpr UINT kPresentDataRecords = 16;

// The first table's 64-byte header (its count is the second u32), then 64-byte entries.
constexpr UINT kFrameTableHeaderBytes = 64;
constexpr UINT kFrameTableEntryBytes = 64;

// One subresource (or the copy's region) of a staging source as an upload: the source's CPU
// copy read directly, copied into a shared payload, or the source passed on. False, with the
// upload untouched, when there is nothing to upload from: no CPU copy, no such subresource, or
// a region outside either subresource.
bool BuildUploadFromMappedSource(MgpuDevice* device, const MgpuCopyRecord* copy, D3D10_DDI_BOX* box,
                                 MgpuUploadRecord* upload, UINT subresource);
// The upload through the policy, then each GPU slot's reference on its payload dropped. False
// when the subresource gives no upload (nothing was done).
bool CopyViaUpload(MgpuDevice* device, MgpuResource* source, const MgpuCopyRecord* copy, UINT subresource);
// The transferred allocations' stale cross-GPU mappings given back (bit 2 aggressive, only
// bit 0 normal; other flags trim nothing).
void TrimStaleQopMappings(MgpuDevice* device, UINT flags);
// Frees an AllocAligned block; nothing for null.
void FreeAlignedBlock(void* block);
// The ring's records freed, then the ring (device teardown).
void DestroyPresentDataRing(MgpuDevice* device);

}  // namespace tdn
