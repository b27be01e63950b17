// The single vendor adapter over linked GPUs: the mode adapter of the single-vendor-adapter
// way. One vendor Direct3D 9 adapter, opened on GPU 0's handle, drives the linked GPUs by
// itself; the module does no multi-GPU work of its own and only merges the kernel driver's
// per-GPU records into GPU 0's, so that the vendor sees one set of capabilities.
#pragma once

#include "adapter/adapter_base.h"
#include "adapter/mgpu_adapter.h"
#include "adapter/probe.h"

namespace tdn {

class Adapter9;
struct SettingsStore;

class SingleAdapterBase9 : public AdapterBase {
public:
    SingleAdapterBase9() = default;
    // Deletes the settings object.
    ~SingleAdapterBase9() override;

    UINT GetGpuCount() override { return GpuCount; }
    UINT GetGpuSlotCount() override { return GpuCount; }
    MgpuConfig* GetConfig() override { return &Config; }
    // No kernel-mode adapter.
    int QueryProfileData(UINT32, ProfileDataQuery*) override { return 1; }
    int ReadProfileData(ProfileDataRead*) override { return 1; }
    UINT GetHighPerfGpu() override { return HighPerfGpu; }
    UINT GetLowPowerGpu() override { return LowPowerGpu; }

    // Several GPUs that are not a two-GPU pair of link kind 2, 3 or 4 (the base's first word).
    BOOL LinkedGroup() const { return Symmetric; }

    // Fields in this order after the AdapterBase part.
    UINT PairKind2 = 0;
    UINT PairKind34 = 0;
    UINT MutualLinkFound = 0;
    UINT GpuCount = 0;
    UINT GpuCapsMerged = 0;  // the capability blocks of all GPUs were merged into GPU 0's
    UINT Wddm2Forms = 0;
    BYTE SingleAdapterServices[kSingleAdapterServicesBytes] = {};
    MgpuConfig Config = {};
    UINT HighPerfGpu = 1;
    UINT LowPowerGpu = 0;
};

class SingleAdapter9 : public SingleAdapterBase9 {
public:
    SingleAdapter9() = default;
    ~SingleAdapter9() override = default;

    BOOL IsLegacyDx() override { return Interface < 9 ? TRUE : FALSE; }

    // Opens the one vendor adapter: 0, the vendor's failure, or E_FAIL for a refusal (after
    // the vendor adapter was opened; Close closes it).
    HRESULT Open(const AdapterOpenInfo9* info, SettingsStore* store);
    // Deletes the settings, closes the vendor adapter and frees the object: the vendor's
    // close result, 1 without its close entry, 0 without a vendor adapter.
    static HRESULT Close(SingleAdapter9* adapter);
    // Closes the vendor adapter alone: on success it is gone (Close then closes nothing);
    // on failure it stays open and its result is returned.
    HRESULT CloseVendorAdapter();

    Adapter9* Owner = nullptr;
    HANDLE VendorAdapter = nullptr;
    UINT Interface = 0;
};

// Merges the per-GPU records of the kernel driver's block (size bytes) into GPU 0's for the
// single vendor adapter; bounded by size as FixupAdapterInfo9 is.
void MergeGpuCapsBlocks9(SingleAdapter9* adapter, void* block, UINT size);

// 1 when the two 1024-byte capability blocks can be merged, with the merge written to out
// (out may be a); 0 with out untouched otherwise. Range counts above the 32 slots of a block
// make a block unmergeable.
UINT CompareGpuStateBlocks9(const BYTE* a, const BYTE* b, BYTE* out);

}  // namespace tdn
