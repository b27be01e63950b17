// The adapter information with one 608-byte record per GPU (check words, figures, the driver's
// name and key).
#include "adapter_info_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::RunForm("adapter_info_608", data, size, simkmd::kRecord608);
    return 0;
}
