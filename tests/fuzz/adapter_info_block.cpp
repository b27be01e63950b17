// The kernel driver's 2400-byte adapter-information block, as the GPU probes, the adapter's
// initialisation and the switchable-graphics query read it.
#include "fuzz_machine.h"

#include "simkmd/simkmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Run("adapter_info_block", [&] {
        simkmd::SetAdapterInfoBlock(tdnfuzz::Sized({data, data + size}, simkmd::kInfoBlockSize));
        tdnfuzz::RunProbesAndAdapter();
        tdnfuzz::RunOmbrelQuery(0);
    });
    return 0;
}
