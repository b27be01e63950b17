// The adapter information with one 14848-byte record per GPU (detail flags, memory figures,
// the vendor directory).
#include "adapter_info_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::RunForm("adapter_info_14848", data, size, simkmd::kRecord14848);
    return 0;
}
