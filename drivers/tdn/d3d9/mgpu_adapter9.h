// The Direct3D 9 multi-GPU adapter: the mode adapter of the multi-GPU way. The shared layer
// (MgpuAdapter) decides the mode and opens one vendor adapter per GPU through it; this flavour
// opens, uses and closes the per-GPU vendor Direct3D 9 adapters through its owning Adapter9,
// has the last word on the mode, answers the capabilities that combine all GPUs (the formats
// every GPU supports, the quality levels every GPU reaches, the bits every GPU reports) and
// fixes up the kernel driver's private adapter data that each vendor driver reads.
#pragma once

#include "adapter/mgpu_adapter.h"
#include "ddi/d3dumddi.h"

namespace tdn {

class Adapter9;

class MgpuAdapter9 : public MgpuAdapter {
public:
    MgpuAdapter9() = default;
    // Frees the merged format table.
    ~MgpuAdapter9() override;

    UINT GetApiKind() override { return kAdapterApi9; }
    // The runtime speaks an interface below 9.
    BOOL IsLegacyDx() override { return Interface < 9 ? TRUE : FALSE; }
    // Creates GPU gpu's vendor device (createArgs: D3DDDIARG_CREATEDEVICE); args->hDevice is
    // always put back. 0, or 1.
    UINT CreateGpuDevice(UINT gpu, void* createArgs, void** vendorDevice) override;
    // Opens GPUs 0 to count - 1 in one group open (openArgs: the runtime's
    // D3DDDIARG_OPENADAPTER); the group value goes to *context. 0, or 1.
    UINT OpenGpuAdapters(void* openArgs, UINT count, void** handles, void** context) override;
    UINT CloseGpuAdapter(UINT gpu) override;
    // AFR stays only where Direct3D 9 allows it: the control panel's forced AFR with
    // AfrEnable9, otherwise AfrEnable9, no GPU of chip family 95 and an application whose
    // Direct3D 9 profile asks for an AFR level of 0 to 5 (property 40). Under an older
    // Direct3D with LegacyDxPassthrough 1, every mode but none becomes Passthrough on GPU 0
    // for "LegacyDX".
    UINT AdjustMode(UINT mode) override;
    // The driver key path from the runtime's own adapter query: 0, or 1.
    UINT GetDriverKeyPath(WCHAR* out, UINT chars) override;

    // Asks every GPU of the mask for its format list and merges them; a GPU that answers no
    // list leaves the table empty.
    void MergeFormatCaps();
    // The formats of the base GPU (the lowest of the mask) that every GPU of the mask has,
    // in the base GPU's order, each with the smallest flip and blit multisample types.
    void MergeGpuFormats(const UINT64* counts, FORMATOP* const* lists);
    // The runtime's GetCaps of the multi-GPU way: S_FALSE for every type before a merge.
    HRESULT GetCaps(const D3DDDIARG_GETCAPS* args);

    // Fields in this order after the MgpuAdapter part.
    Adapter9* Owner = nullptr;
    UINT Interface = 0;
    UINT FormatTableReady = 0;
    UINT FormatCount = 0;
    FORMATOP* FormatTable = nullptr;  // aligned block of FormatCount entries
};

// Fixes up the kernel driver's block as the runtime returned it for a vendor driver (size
// bytes at block): with 608-byte records, in AFR, every other GPU gets GPU 0's name; with
// 14848-byte records, record 0 gets the group's count, bytes and (older driver) the other
// GPUs' 1024-byte blocks, and every record the shared bit. Nothing is read or written beyond
// size, and a block whose own size word claims more than size is fixed only as far as it lies
// within size.
void FixupAdapterInfo9(MgpuAdapter9* adapter, void* block, UINT size);

}  // namespace tdn
