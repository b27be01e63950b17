// The vendor's allocation private data as the allocation callback reads and marks it: the
// shared mark and its checksum, and the sub-block the kernel driver's mirror record takes.
#include "fuzz_machine.h"

#include "d3d10/callback_hooks.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Run("vendor_allocation_data", [&] {
        std::vector<BYTE> bytes(data, data + size);
        const UINT n = UINT(bytes.size());
        tdn::MarkVendorAllocationData(bytes.empty() ? nullptr : bytes.data(), n);
        std::vector<BYTE> record(tdn::kAllocationMirrorBytes);
        tdn::BuildAllocationMirrorRecord(record.data(), 1, 0x10, bytes.empty() ? nullptr : bytes.data(), n);
    });
    return 0;
}
